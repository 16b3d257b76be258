#include "update/update_source.h"

#include "core/atomic_file.h"
#include "core/public_url.h"
#include "core/storage.h"
#include "core/text.h"
#include "update/update_addresses.h"
#include "update/update_log.h"
#include "update/update_service.h"
#include "update/update_url.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

constexpr int MAX_REDIRECTS = 5;
constexpr std::size_t CHUNK_BYTES = 262'144;
constexpr std::array REDIRECT_STATUSES = {301, 302, 303, 307, 308};
const char* const NO_SERVER = "未配置远程更新服务器";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The text without trailing "/" (and, when asked, without leading ones).
std::string strip(std::string text, bool leading) {
    const std::size_t end = text.find_last_not_of('/');
    text.erase(end == std::string::npos ? 0 : end + 1);
    if (leading) text.erase(0, std::min(text.find_first_not_of('/'), text.size()));
    return text;
}

// Reads at most `limit` bytes of a local file; throws std::runtime_error when
// it is longer or cannot be read.
std::string read_bounded(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit)
        throw std::runtime_error(path.filename().string() + " is larger than " + std::to_string(limit) + " bytes");
    return bytes;
}

// Streams `in` into `out` in chunks, refusing more than `limit` bytes.
template <class Read>
void stream_bounded(Read&& read, std::ofstream& out, std::uint64_t limit) {
    std::uint64_t total = 0;
    for (;;) {
        std::string chunk = read(CHUNK_BYTES);
        if (chunk.empty()) break;
        total += chunk.size();
        if (total > limit) throw std::runtime_error("file is larger than " + std::to_string(limit) + " bytes");
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw std::runtime_error(std::string("cannot write the download: ") + std::strerror(errno));
    }
}

// Writes through a sibling "<dest>.download" file that replaces `dest` only
// when complete; the partial file is removed on failure.
template <class Fill>
void write_through_download(const fs::path& dest, Fill&& fill) {
    fs::path partial = dest;
    partial += ".download";
    try {
        fs::create_directories(dest.parent_path());
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot create " + partial.string());
            fill(out);
            out.flush();
            if (!out) throw std::runtime_error("cannot write " + partial.string() + ": " + std::strerror(errno));
        }
        fs::rename(partial, dest);
    } catch (...) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

// The user's text for a failed request: the Chinese reason of a transport
// failure (the detail goes to the log), else the failure's own text.
std::string request_failure_text(const std::exception& error, const std::string& what) {
    std::optional<std::string> plain = plain_transport_failure(error);
    if (!plain) return error.what();
    update_log().warning("Update server request for " + what + " failed: " + error.what());
    return *plain;
}

// The manifest in `bytes`, or INVALID with `failed` and the reason.
FetchResult<ManifestJson> decoded_manifest(const std::string& bytes, const std::string& failed) {
    try {
        return decode_manifest_json(bytes);
    } catch (const std::exception& error) {
        return FetchError{FetchFailure::INVALID, failed + error.what()};
    }
}

}  // namespace

std::optional<std::string> plain_transport_failure(const std::exception& error) {
    const auto* transport = dynamic_cast<const HttpTransportError*>(&error);
    if (!transport) return std::nullopt;
    return transport->timed_out() ? "更新服务器响应超时，请稍后重试" : "无法连接更新服务器，请检查网络连接后重试";
}

FetchResult<std::string> IUpdateSource::get_manifest_signature() {
    return FetchError{FetchFailure::MISSING, "manifest.sig missing"};
}

HttpUpdateSource::HttpUpdateSource(std::string base_url, int timeout_seconds, std::string product,
                                   std::optional<HttpSession> session, DownloadTiming deadlines)
    : base_url_(strip(trimmed(base_url), false)),
      timeout_(std::chrono::seconds(timeout_seconds)),
      deadlines_(std::move(deadlines)),
      product_(strip(trimmed(product), true)),
      session_(session ? std::move(*session) : create_session()) {
    try {
        allowed_hosts_ = {detail::summarise_url(base_url_).host};
    } catch (const std::invalid_argument& error) {
        // No readable host (also when no server is configured): every request is refused by the URL check.
        update_log().debug("Update server address has no readable host: " + std::string(error.what()));
    }
}

std::string HttpUpdateSource::address(const std::string& path) const { return base_url_ + "/" + path; }

void HttpUpdateSource::watch_cancellation(std::shared_ptr<const std::atomic<bool>> cancelled) {
    cancelled_ = std::move(cancelled);
}

HttpResponse HttpUpdateSource::open(const std::string& path, std::uint64_t declared_bytes) const {
    SessionOptions direct = session_.options();
    direct.max_retries = 0;
    const HttpSession client(direct);
    std::string url = address(path);
    const auto deadline = transfer_deadline(deadlines_, declared_bytes);
    for (int redirects = 0;; ++redirects) {
        HttpRequest request;
        request.url = validate_update_url(url, allowed_hosts_);
        request.headers = {{"Cache-Control", "no-cache"}};
        request.timeout = timeout_;
        request.deadline = deadline;
        request.cancelled = cancelled_;
        HttpResponse response = client.send(request);
        const int status = response.status();
        if (std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), status) == REDIRECT_STATUSES.end()) {
            response.raise_for_status();
            return response;
        }
        const std::string location = response.header("Location").value_or("");
        response.close();
        if (location.empty()) throw std::runtime_error("redirect without Location");
        if (redirects == MAX_REDIRECTS) throw std::runtime_error("too many redirects");
        url = resolve_url_reference(request.url, location).value_or(location);
    }
}

std::string HttpUpdateSource::fetch(const std::string& path, std::size_t limit) const {
    HttpResponse response = open(path, limit);
    std::string body = response.read(limit + 1);
    if (body.size() > limit) throw std::runtime_error("answer larger than " + std::to_string(limit) + " bytes");
    return body;
}

FetchResult<ManifestJson> HttpUpdateSource::get_manifest() {
    if (base_url_.empty()) return FetchError{FetchFailure::NOT_CONFIGURED, NO_SERVER};
    const std::string path = product_.empty() ? "updates/manifest.json" : "updates/" + product_ + "/manifest.json";
    const std::string failed = "远程更新检查失败: ";
    std::string bytes;
    try {
        bytes = fetch(path, MAX_MANIFEST_BYTES);
    } catch (const std::exception& error) {
        return FetchError{FetchFailure::UNREADABLE, failed + request_failure_text(error, path)};
    }
    return decoded_manifest(bytes, failed);
}

FetchResult<std::string> HttpUpdateSource::get_manifest_signature() {
    if (base_url_.empty()) return FetchError{FetchFailure::NOT_CONFIGURED, NO_SERVER};
    const std::string path = product_.empty() ? "updates/manifest.sig" : "updates/" + product_ + "/manifest.sig";
    try {
        return fetch(path, MAX_SIGNATURE_BYTES);
    } catch (const std::exception& error) {
        return FetchError{FetchFailure::UNREADABLE, "远程更新签名读取失败: " + request_failure_text(error, path)};
    }
}

FetchResult<fs::path> HttpUpdateSource::download_file(const std::string& relative_path, const fs::path& dest_path,
                                                      std::uint64_t max_bytes) {
    if (base_url_.empty()) return FetchError{FetchFailure::NOT_CONFIGURED, "no update server is configured"};
    const std::string path = (product_.empty() ? "releases/" : "releases/" + product_ + "/") + relative_path;
    try {
        HttpResponse response = open(path, max_bytes);
        write_through_download(dest_path, [&](std::ofstream& out) {
            stream_bounded([&](std::size_t n) { return response.read(n); }, out, max_bytes);
        });
        return dest_path;
    } catch (const std::exception& error) {
        const std::string message = "Failed to download update file " + relative_path + ": " + error.what();
        update_log().warning(message);
        return FetchError{FetchFailure::UNREADABLE, message};
    }
}

LocalUpdateSource::LocalUpdateSource(const fs::path& project_root) : folder_(project_root / "updates") {}

FetchResult<ManifestJson> LocalUpdateSource::get_manifest() {
    const fs::path file = folder_ / "manifest.json";
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return FetchError{FetchFailure::MISSING, "本地未找到 updates/manifest.json"};
    const std::string failed = "manifest.json 格式错误: ";
    std::string bytes;
    try {
        bytes = read_bounded(file, MAX_MANIFEST_BYTES);
    } catch (const std::exception& failure) {
        return FetchError{FetchFailure::UNREADABLE, failed + failure.what()};
    }
    return decoded_manifest(bytes, failed);
}

FetchResult<std::string> LocalUpdateSource::get_manifest_signature() {
    const fs::path file = folder_ / "manifest.sig";
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return FetchError{FetchFailure::MISSING, "本地未找到 updates/manifest.sig"};
    try {
        return read_bounded(file, MAX_SIGNATURE_BYTES);
    } catch (const std::exception& failure) {
        return FetchError{FetchFailure::UNREADABLE, std::string("manifest.sig 读取失败: ") + failure.what()};
    }
}

FetchResult<fs::path> LocalUpdateSource::download_file(const std::string& relative_path, const fs::path& dest_path,
                                                       std::uint64_t max_bytes) {
    const fs::path source = folder_ / "files" / relative_path;
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return FetchError{FetchFailure::MISSING, "no local update file " + relative_path};
    if (!is_within(source, folder_ / "files"))
        return FetchError{FetchFailure::INVALID, "local update file lies outside updates/files: " + relative_path};
    try {
        std::ifstream in(source, std::ios::binary);
        if (!in) return FetchError{FetchFailure::UNREADABLE, "cannot open local update file " + relative_path};
        write_through_download(dest_path, [&](std::ofstream& out) {
            stream_bounded(
                [&](std::size_t n) {
                    std::string chunk(n, '\0');
                    in.read(chunk.data(), static_cast<std::streamsize>(n));
                    if (in.bad()) throw std::runtime_error("cannot read " + source.string());
                    chunk.resize(static_cast<std::size_t>(in.gcount()));
                    return chunk;
                },
                out, max_bytes);
        });
        // The copy keeps the source's timestamps.
        const timespec times[2] = {info.st_atim, info.st_mtim};
        ::utimensat(AT_FDCWD, dest_path.c_str(), times, 0);
        return dest_path;
    } catch (const std::exception& error) {
        const std::string message = "Failed to copy update file " + relative_path + ": " + error.what();
        update_log().warning(message);
        return FetchError{FetchFailure::UNREADABLE, message};
    }
}

FallbackUpdateSource::FallbackUpdateSource(std::vector<std::shared_ptr<IUpdateSource>> sources)
    : sources_(std::move(sources)) {}

void FallbackUpdateSource::watch_cancellation(std::shared_ptr<const std::atomic<bool>> cancelled) {
    for (const auto& source : sources_) source->watch_cancellation(cancelled);
}

std::size_t FallbackUpdateSource::active_index() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void FallbackUpdateSource::make_active(std::size_t index) {
    std::lock_guard lock(mutex_);
    active_ = index;
}

std::vector<std::size_t> FallbackUpdateSource::order() const {
    const std::size_t active = active_index();
    std::vector<std::size_t> indices;
    if (active < sources_.size()) indices.push_back(active);
    for (std::size_t i = 0; i < sources_.size(); ++i)
        if (i != active) indices.push_back(i);
    return indices;
}

namespace {

// The gravest kind among the failures that say something and their messages
// joined, or `none` when no failure does.
FetchError combined(const std::vector<FetchError>& failures, const FetchError& none, const char* separator) {
    std::optional<FetchError> all;
    for (const FetchError& failure : failures) {
        if (failure.message.empty()) continue;
        if (!all) {
            all = failure;
            continue;
        }
        all->kind = std::max(all->kind, failure.kind);
        all->message += separator + failure.message;
    }
    return all.value_or(none);
}

bool is_empty_manifest(const ManifestJson& manifest) {
    const auto* object = manifest.get_if<ManifestJson::Object>();
    return manifest.get_if<std::nullptr_t>() || (object && object->empty());
}

}  // namespace

FetchResult<ManifestJson> FallbackUpdateSource::get_manifest() {
    std::vector<FetchError> failures;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        FetchResult<ManifestJson> answer = sources_[i]->get_manifest();
        if (!answer) {
            failures.push_back(answer.error());
        } else if (!is_empty_manifest(answer.value())) {
            make_active(i);
            return answer;
        }
    }
    return combined(failures, {FetchFailure::NOT_CONFIGURED, "未配置更新源"}, "；");
}

FetchResult<std::string> FallbackUpdateSource::get_manifest_signature() {
    std::vector<FetchError> failures;
    const std::vector<std::size_t> indices = order();
    for (std::size_t position = 0; position < indices.size(); ++position) {
        FetchResult<std::string> answer = sources_[indices[position]]->get_manifest_signature();
        if (answer && !answer.value().empty()) {
            make_active(indices[position]);
            return answer;
        }
        // The active source's own error is left out: the others explain why none helped.
        if (position > 0 && !answer) failures.push_back(answer.error());
    }
    return combined(failures, {FetchFailure::MISSING, "manifest.sig missing"}, "；");
}

FetchResult<fs::path> FallbackUpdateSource::download_file(const std::string& relative_path, const fs::path& dest_path,
                                                          std::uint64_t max_bytes) {
    std::vector<FetchError> failures;
    for (std::size_t index : order()) {
        FetchResult<fs::path> answer = sources_[index]->download_file(relative_path, dest_path, max_bytes);
        if (answer) {
            make_active(index);
            return answer;
        }
        failures.push_back(answer.error());
    }
    return combined(failures, {FetchFailure::NOT_CONFIGURED, "no update source"}, "; ");
}

std::shared_ptr<IUpdateSource> create_update_source() {
    return std::make_shared<FallbackUpdateSource>(std::vector<std::shared_ptr<IUpdateSource>>{
        std::make_shared<HttpUpdateSource>(update_server_url(), 15, "fotaro"),
        std::make_shared<LocalUpdateSource>(storage_paths().base_path)});
}

}  // namespace fotaro::update
