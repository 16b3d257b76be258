#include "update/update_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "core/atomic_file.h"
#include "core/public_url.h"
#include "core/storage.h"
#include "core/text.h"
#include "update/update_addresses.h"
#include "update/update_log.h"
#include "update/update_service.h"
#include "update/update_url.h"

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
        if (!out) throw std::runtime_error("cannot write the download");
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
            if (!out) throw std::runtime_error("cannot write " + partial.string());
        }
        fs::rename(partial, dest);
    } catch (...) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

}  // namespace

SourceAnswer<std::string> IUpdateSource::get_manifest_signature() { return {std::nullopt, "manifest.sig missing"}; }

HttpUpdateSource::HttpUpdateSource(std::string base_url, int timeout_seconds, std::string product,
                                   std::optional<HttpSession> session)
    : base_url_(strip(trimmed(base_url), false)),
      timeout_(std::chrono::seconds(timeout_seconds)),
      product_(strip(trimmed(product), true)),
      session_(session ? std::move(*session) : create_session()) {
    try {
        allowed_hosts_ = {detail::summarise_url(base_url_).host};
    } catch (const std::invalid_argument&) {
        // No readable host: every request is refused by the URL check.
    }
}

std::string HttpUpdateSource::address(const std::string& path) const { return base_url_ + "/" + path; }

HttpResponse HttpUpdateSource::open(const std::string& path) const {
    SessionOptions direct = session_.options();
    direct.max_retries = 0;
    const HttpSession client(direct);
    std::string url = address(path);
    for (int redirects = 0;; ++redirects) {
        HttpRequest request;
        request.url = validate_update_url(url, allowed_hosts_);
        request.headers = {{"Cache-Control", "no-cache"}};
        request.timeout = timeout_;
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
    HttpResponse response = open(path);
    std::string body = response.read(limit + 1);
    if (body.size() > limit) throw std::runtime_error("answer larger than " + std::to_string(limit) + " bytes");
    return body;
}

SourceAnswer<ManifestJson> HttpUpdateSource::get_manifest() {
    if (base_url_.empty()) return {std::nullopt, NO_SERVER};
    const std::string path = product_.empty() ? "updates/manifest.json" : "updates/" + product_ + "/manifest.json";
    try {
        return {decode_manifest_json(fetch(path, MAX_MANIFEST_BYTES)), std::nullopt};
    } catch (const std::exception& error) {
        return {std::nullopt, std::string("远程更新检查失败: ") + error.what()};
    }
}

SourceAnswer<std::string> HttpUpdateSource::get_manifest_signature() {
    if (base_url_.empty()) return {std::nullopt, NO_SERVER};
    const std::string path = product_.empty() ? "updates/manifest.sig" : "updates/" + product_ + "/manifest.sig";
    try {
        return {fetch(path, MAX_SIGNATURE_BYTES), std::nullopt};
    } catch (const std::exception& error) {
        return {std::nullopt, std::string("远程更新签名读取失败: ") + error.what()};
    }
}

bool HttpUpdateSource::download_file(const std::string& relative_path, const fs::path& dest_path,
                                     std::uint64_t max_bytes) {
    if (base_url_.empty()) return false;
    const std::string path = (product_.empty() ? "releases/" : "releases/" + product_ + "/") + relative_path;
    try {
        HttpResponse response = open(path);
        write_through_download(dest_path, [&](std::ofstream& out) {
            stream_bounded([&](std::size_t n) { return response.read(n); }, out, max_bytes);
        });
        return true;
    } catch (const std::exception& error) {
        update_log().warning("Failed to download update file " + relative_path + ": " + error.what());
        return false;
    }
}

LocalUpdateSource::LocalUpdateSource(const fs::path& project_root) : folder_(project_root / "updates") {}

SourceAnswer<ManifestJson> LocalUpdateSource::get_manifest() {
    const fs::path file = folder_ / "manifest.json";
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {std::nullopt, "本地未找到 updates/manifest.json"};
    try {
        return {decode_manifest_json(read_bounded(file, MAX_MANIFEST_BYTES)), std::nullopt};
    } catch (const std::exception& failure) {
        return {std::nullopt, std::string("manifest.json 格式错误: ") + failure.what()};
    }
}

SourceAnswer<std::string> LocalUpdateSource::get_manifest_signature() {
    const fs::path file = folder_ / "manifest.sig";
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {std::nullopt, "本地未找到 updates/manifest.sig"};
    try {
        return {read_bounded(file, MAX_SIGNATURE_BYTES), std::nullopt};
    } catch (const std::exception& failure) {
        return {std::nullopt, std::string("manifest.sig 读取失败: ") + failure.what()};
    }
}

bool LocalUpdateSource::download_file(const std::string& relative_path, const fs::path& dest_path,
                                      std::uint64_t max_bytes) {
    const fs::path source = folder_ / "files" / relative_path;
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (!is_within(source, folder_ / "files")) return false;
    try {
        std::ifstream in(source, std::ios::binary);
        if (!in) return false;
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
        return true;
    } catch (const std::exception& error) {
        update_log().warning("Failed to copy update file " + relative_path + ": " + error.what());
        return false;
    }
}

FallbackUpdateSource::FallbackUpdateSource(std::vector<std::shared_ptr<IUpdateSource>> sources)
    : sources_(std::move(sources)) {}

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
std::string join_errors(const std::vector<std::string>& errors, const char* none) {
    if (errors.empty()) return none;
    std::string text;
    for (const std::string& error : errors) text += (text.empty() ? "" : "；") + error;
    return text;
}

bool is_empty_manifest(const ManifestJson& manifest) {
    const auto* object = manifest.get_if<ManifestJson::Object>();
    return manifest.get_if<std::nullptr_t>() || (object && object->empty());
}
}  // namespace

SourceAnswer<ManifestJson> FallbackUpdateSource::get_manifest() {
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        SourceAnswer<ManifestJson> answer = sources_[i]->get_manifest();
        if (answer.value && !is_empty_manifest(*answer.value) && !answer.error) {
            make_active(i);
            return answer;
        }
        if (answer.error && !answer.error->empty()) errors.push_back(*answer.error);
    }
    return {std::nullopt, join_errors(errors, "未配置更新源")};
}

SourceAnswer<std::string> FallbackUpdateSource::get_manifest_signature() {
    std::vector<std::string> errors;
    const std::vector<std::size_t> indices = order();
    for (std::size_t position = 0; position < indices.size(); ++position) {
        SourceAnswer<std::string> answer = sources_[indices[position]]->get_manifest_signature();
        if (answer.value && !answer.value->empty() && !answer.error) {
            make_active(indices[position]);
            return answer;
        }
        // The active source's own error is left out: the others explain why none helped.
        if (position > 0 && answer.error && !answer.error->empty()) errors.push_back(*answer.error);
    }
    return {std::nullopt, join_errors(errors, "manifest.sig missing")};
}

bool FallbackUpdateSource::download_file(const std::string& relative_path, const fs::path& dest_path,
                                         std::uint64_t max_bytes) {
    for (std::size_t index : order()) {
        if (sources_[index]->download_file(relative_path, dest_path, max_bytes)) {
            make_active(index);
            return true;
        }
    }
    return false;
}

std::shared_ptr<IUpdateSource> create_update_source() {
    return std::make_shared<FallbackUpdateSource>(std::vector<std::shared_ptr<IUpdateSource>>{
        std::make_shared<HttpUpdateSource>(update_server_url(), 15, "fotaro"),
        std::make_shared<LocalUpdateSource>(storage_paths().base_path)});
}

}  // namespace fotaro::update
