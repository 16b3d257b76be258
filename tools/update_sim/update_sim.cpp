#include "update_sim.h"

#include "test_certificates.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace fotaro::update_sim {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr const char* XDELTA3 = "/usr/bin/xdelta3";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("update_sim: ") + what);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    require(static_cast<bool>(in), ("cannot read " + path.string()).c_str());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    require(static_cast<bool>(out), ("cannot write " + path.string()).c_str());
}

std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    text.resize(length);
    return text;
}

PKey private_key(const std::string& seed) {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
             &EVP_PKEY_free);
    require(key != nullptr, "Ed25519 key");
    return key;
}

// Runs xdelta3 to encode `target` against `source` into `patch`.
void xdelta_encode(const std::filesystem::path& source, const std::filesystem::path& target,
                   const std::filesystem::path& patch) {
    const pid_t child = fork();
    require(child >= 0, "fork");
    if (child == 0) {
        execl(XDELTA3, XDELTA3, "-e", "-f", "-s", source.c_str(), target.c_str(), patch.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "xdelta3 -e failed");
}

// "bytes=A-" or "bytes=A-B" against a file of `size` bytes: the first and
// last byte, or nothing when the header is unusable or unsatisfiable.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& header, std::size_t size) {
    if (header.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string range = header.substr(6);
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || dash == 0 || range.find(',') != std::string::npos) return std::nullopt;
    try {
        const std::size_t first = std::stoull(range.substr(0, dash));
        std::size_t last = size - 1;
        if (dash + 1 < range.size()) last = std::min<std::size_t>(last, std::stoull(range.substr(dash + 1)));
        if (size == 0 || first > last) return std::nullopt;
        return std::make_pair(first, last);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

namespace {

std::string hex_digest(const std::string& bytes, const EVP_MD* kind) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr) == 1, "digest");
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace

std::string sha256_hex(const std::string& bytes) { return hex_digest(bytes, EVP_sha256()); }

Simulator::Simulator(std::filesystem::path folder, int port, std::string url_host)
    : folder_(std::move(folder)), url_host_(std::move(url_host)) {
    if (folder_.empty()) {
        folder_ = std::filesystem::temp_directory_path() / ("update-sim-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        own_folder_ = true;
    }
    std::filesystem::create_directories(folder_);
    const testing::TestCertificates certificates = testing::make_test_certificates(folder_, {});
    ca_file_ = certificates.ca_file;

    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    require(key != nullptr, "Ed25519 key generation");
    std::size_t length = 32;
    private_key_.assign(32, '\0');
    std::string public_key(32, '\0');
    require(
        EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(private_key_.data()), &length) == 1,
        "Ed25519 private key");
    length = 32;
    require(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &length) == 1,
            "Ed25519 public key");
    public_key_text_ = base64(public_key);
    public_key_file_ = folder_ / "update_public_key.txt";
    write_file(public_key_file_, public_key_text_ + "\n");

    server_ = std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(), certificates.key_file.c_str());
    require(server_->is_valid(), "the server could not load its certificate");
    server_->set_tcp_nodelay(true);
    server_->Get(".*",
                 [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); });
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    require(port_ > 0, "cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Simulator::~Simulator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
    server_->stop();
    thread_.join();
    if (own_folder_) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string Simulator::base_url(const std::string& host) const {
    return "https://" + (host.empty() ? url_host_ : host) + ":" + std::to_string(port_);
}

void Simulator::put_file(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = File{std::make_shared<const std::string>(std::move(bytes))};
}

std::string Simulator::sign(const std::string& bytes) const {
    const PKey key = private_key(private_key_);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    require(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1,
            "Ed25519 signature");
    return signature;
}

PublishedRelease Simulator::publish_full(const FullRelease& release) {
    const std::string prefix = "/releases/fotaro/full/" + release.version + "/";
    const std::filesystem::path release_folder = folder_ / "releases" / release.version;
    std::filesystem::create_directories(release_folder);

    PublishedRelease published;
    const std::string executable = read_file(release.executable);
    published.full_url = base_url() + prefix + "fotaro";
    published.full_sha256 = sha256_hex(executable);
    published.full_size = executable.size();
    put_file(prefix + "fotaro", executable);

    nlohmann::ordered_json patches = nlohmann::ordered_json::object();
    if (!release.base_executable.empty()) {
        const std::filesystem::path patch_file = release_folder / ("from-" + release.base_version + ".xdelta");
        xdelta_encode(release.base_executable, release.executable, patch_file);
        const std::string patch = read_file(patch_file);
        const std::string patch_path = prefix + "from-" + release.base_version + ".xdelta";
        published.patch_url = base_url() + patch_path;
        published.patch_sha256 = sha256_hex(patch);
        put_file(patch_path, patch);
        patches[release.base_version] = {{"url", published.patch_url},
                                         {"size", patch.size()},
                                         {"sha256", published.patch_sha256},
                                         {"algorithm", "xdelta3"},
                                         {"base_sha256", sha256_hex(read_file(release.base_executable))},
                                         {"result_sha256", published.full_sha256}};
    }
    const nlohmann::ordered_json manifest = {
        {"schema_version", 1},
        {"product", "fotaro-app"},
        {"version", release.version},
        {"minimum_supported_version", release.minimum_supported_version},
        {"mandatory", release.mandatory},
        {"release_notes", release.release_notes},
        {"full", {{"url", published.full_url}, {"size", published.full_size}, {"sha256", published.full_sha256}}},
        {"patches", patches},
    };
    published.manifest = manifest.dump(2) + "\n";
    published.signature = sign(published.manifest);
    {
        std::lock_guard lock(mutex_);
        releases_[release.version] = published;
    }
    replay_manifest(release.version);
    return published;
}

PublishedStatic Simulator::publish_static(const std::filesystem::path& folder, const std::string& version,
                                          const std::string& notes) {
    namespace fs = std::filesystem;
    PublishedStatic published;
    const std::string prefix = "/releases/fotaro/v" + version + "/static/";
    published.files_url = base_url() + prefix.substr(0, prefix.size() - 1);
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    nlohmann::json files = nlohmann::json::array();
    std::map<std::string, std::tuple<std::string, int, std::uint64_t>> summaries;  // digests, count, bytes
    for (const fs::path& path : paths) {
        const std::string relative = fs::relative(path, folder).generic_string();
        const std::string bytes = read_file(path);
        files.push_back({{"path", relative},
                         {"sha256", sha256_hex(bytes)},
                         {"size", bytes.size()},
                         {"md5", hex_digest(bytes, EVP_md5())}});
        put_file(prefix + relative, bytes);
        if (const std::size_t slash = relative.find('/'); slash != std::string::npos) {
            auto& [digests, count, size] = summaries[relative.substr(0, slash)];
            digests += sha256_hex(bytes);
            ++count;
            size += bytes.size();
        }
    }
    nlohmann::json subdirs = nlohmann::json::object();
    for (const auto& [name, summary] : summaries) {
        const auto& [digests, count, size] = summary;
        subdirs[name] = {{"md5", hex_digest(digests, EVP_md5())}, {"count", count}, {"size_kb", (size + 1023) / 1024}};
    }
    const nlohmann::json manifest = {
        {"version", version},
        {"notes", notes},
        {"layers", {{"static", {{"files", files}, {"subdirs", subdirs}}}}},
    };
    // nlohmann::json keeps keys sorted by byte, which for UTF-8 is code point
    // order; compact, non-ASCII raw, integers exact: the canonical form.
    published.signature = sign(manifest.dump());
    published.manifest = manifest.dump(2) + "\n";
    put_file(STATIC_MANIFEST_PATH, published.manifest);
    put_file(STATIC_SIGNATURE_PATH, published.signature);
    return published;
}

void Simulator::replay_manifest(const std::string& version) {
    std::string manifest;
    std::string signature;
    {
        std::lock_guard lock(mutex_);
        const PublishedRelease& release = releases_.at(version);
        manifest = release.manifest;
        signature = release.signature;
        current_version_ = version;
    }
    put_file(FULL_MANIFEST_PATH, manifest);
    put_file(FULL_SIGNATURE_PATH, signature);
}

void Simulator::corrupt_signature(SignatureFault fault) {
    std::string signature;
    {
        std::lock_guard lock(mutex_);
        signature = releases_.at(current_version_).signature;
    }
    switch (fault) {
        case SignatureFault::flipped_byte:
            signature[10] = static_cast<char>(signature[10] ^ 0x01);
            break;
        case SignatureFault::base64_text:
            signature = base64(signature);
            break;
        case SignatureFault::length_65:
            signature += '\0';
            break;
        case SignatureFault::over_4096:
            signature = std::string(4097, 'S');
            break;
    }
    put_file(FULL_SIGNATURE_PATH, signature);
}

void Simulator::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void Simulator::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<LoggedRequest> Simulator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Simulator::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::optional<Fault> Simulator::take_fault(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (Fault& fault : faults_) {
        if (fault.path == path && fault.times != 0) {
            if (fault.times > 0) --fault.times;
            return fault;
        }
    }
    return std::nullopt;
}

bool Simulator::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void Simulator::handle(const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.path, request.get_header_value("Host"), request.get_header_value("Range")});
        if (const auto found = files_.find(request.path); found != files_.end()) bytes = found->second.bytes;
    }
    // The simulator answers Range itself: without this, cpp-httplib would cut
    // the body again when it writes the answer.
    const_cast<httplib::Request&>(request).ranges.clear();
    const std::optional<Fault> fault = take_fault(request.path);
    if (fault && (fault->kind == FaultKind::status || fault->kind == FaultKind::redirect ||
                  fault->kind == FaultKind::redirect_no_location)) {
        response.status = fault->status;
        if (fault->kind == FaultKind::redirect) response.set_header("Location", fault->location);
        response.set_content("fault\n", "text/plain");
        return;
    }
    if (!bytes) {
        response.status = 404;
        response.set_content("not found\n", "text/plain");
        return;
    }
    serve(request, response, std::move(bytes), fault);
}

void Simulator::serve(const httplib::Request& request, httplib::Response& response,
                      std::shared_ptr<const std::string> bytes, const std::optional<Fault>& fault) {
    const FaultKind kind = fault ? fault->kind : FaultKind::throttle;
    std::size_t first = 0;
    std::size_t end = bytes->size();  // one past the last byte served
    response.status = 200;
    const std::string range = request.get_header_value("Range");
    if (!range.empty() && !(fault && kind == FaultKind::ignore_range)) {
        const auto span = parse_range(range, bytes->size());
        if (!span) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(bytes->size()));
            return;
        }
        first = span->first;
        end = span->second + 1;
        const std::size_t total = bytes->size() + (fault && kind == FaultKind::wrong_content_range ? 1 : 0);
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
                                                 std::to_string(total));
    }
    auto body = std::make_shared<std::string>(bytes->substr(first, end - first));
    std::size_t announced = body->size();
    std::size_t cut = body->size();  // bytes written before the connection is closed
    if (fault) {
        switch (fault->kind) {
            case FaultKind::wrong_bytes:
                if (!body->empty()) (*body)[0] = static_cast<char>((*body)[0] ^ 0x5A);
                break;
            case FaultKind::truncate:
                cut = std::min(fault->bytes, body->size());
                break;
            case FaultKind::short_body:
                body->resize(std::min(fault->bytes, body->size()));
                announced = cut = body->size();
                break;
            case FaultKind::extra_bytes:
                body->append(fault->bytes, 'X');
                announced = cut = body->size();
                break;
            default:
                break;
        }
    }
    const std::chrono::milliseconds throttle =
        fault && kind == FaultKind::throttle ? fault->delay : std::chrono::milliseconds(0);
    const bool stall = fault && kind == FaultKind::stall;
    const std::size_t stall_at = stall ? fault->bytes : 0;
    const std::chrono::milliseconds stall_for = stall ? fault->delay : std::chrono::milliseconds(0);
    auto stalled = std::make_shared<bool>(false);
    const std::size_t drip = fault && kind == FaultKind::drip ? std::max<std::size_t>(fault->bytes, 1) : 0;
    const std::chrono::milliseconds drip_pause = drip ? fault->delay : std::chrono::milliseconds(0);
    response.set_content_provider(announced, "application/octet-stream",
                                  [this, body, cut, throttle, stall, stall_at, stall_for, stalled, drip, drip_pause](
                                      std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      if (offset >= cut) return false;  // drops the connection mid-body
                                      std::size_t take = std::min({length, CHUNK, cut - offset});
                                      if (drip) {
                                          take = std::min(take, drip);
                                          if (offset > 0 && !pause(drip_pause)) return false;
                                      }
                                      if (stall && !*stalled) {
                                          if (offset >= stall_at) {
                                              *stalled = true;
                                              if (!pause(stall_for)) return false;
                                          } else {
                                              take = std::min(take, stall_at - offset);
                                          }
                                      }
                                      if (throttle.count() > 0 && !pause(throttle)) return false;
                                      return sink.write(body->data() + offset, take);
                                  });
}

}  // namespace fotaro::update_sim
