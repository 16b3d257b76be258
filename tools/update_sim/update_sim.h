#pragma once
// An administration/update server simulator: HTTPS on 127.0.0.1 with a
// certificate from a CA made at start, and an Ed25519 key pair whose public
// half it writes as update_public_key.txt. It publishes signed full releases
// (the manifest is signed over the bytes it serves), optionally with an
// xdelta3 patch from a base build, serves any file a test puts at a path, and
// injects faults per path. It answers Range requests itself (cpp-httplib would
// otherwise cut bodies on its own), so faults can break that exchange too.
//
// Tests start it in process; the update_sim program wraps it.
// All members may be called from any thread while the server runs.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fotaro::update_sim {

inline constexpr const char* FULL_MANIFEST_PATH = "/releases/fotaro/full/client_manifest.json";
inline constexpr const char* FULL_SIGNATURE_PATH = "/releases/fotaro/full/client_manifest.sig";
inline constexpr const char* STATIC_MANIFEST_PATH = "/updates/fotaro/manifest.json";
inline constexpr const char* STATIC_SIGNATURE_PATH = "/updates/fotaro/manifest.sig";

enum class FaultKind {
    status,                // answer `status` with a short text body
    redirect,              // answer `status` (a 3xx) with Location `location`
    redirect_no_location,  // answer `status` (a 3xx) without Location
    wrong_bytes,           // the right length, the first byte of the body flipped
    truncate,              // announce the whole body, close the connection after `bytes`
    short_body,            // send only `bytes` body bytes, announced as such
    extra_bytes,           // `bytes` more body bytes than the file has, announced as such
    ignore_range,          // answer 200 with the whole file even to a Range request
    wrong_content_range,   // answer 206 with a Content-Range total one above the file size
    throttle,              // pause `delay` before every 64 KiB of body
    stall,                 // after `bytes` body bytes, pause `delay` once
    drip,                  // `bytes` body bytes (at least 1), then pause `delay`, again and again
};

struct Fault {
    std::string path{};
    FaultKind kind = FaultKind::status;
    int status = 503;
    std::string location{};
    std::size_t bytes = 0;
    std::chrono::milliseconds delay{0};
    int times = 1;  // requests it applies to; -1: every request (sticky)
};

enum class SignatureFault {
    flipped_byte,  // one bit of the genuine signature changed
    base64_text,   // the genuine signature as base64 text
    length_65,     // the genuine signature and one more byte
    over_4096,     // 4,097 bytes
};

struct LoggedRequest {
    std::string path;
    std::string host;   // the Host header
    std::string range;  // the Range header, empty when absent
};

// One full release. `executable` is read from disk; with `base_executable`
// and `base_version` set, an xdelta3 patch from that build is published too.
struct FullRelease {
    std::string version{};
    std::filesystem::path executable{};
    std::filesystem::path base_executable{};
    std::string base_version{};
    std::string release_notes{};
    bool mandatory = false;
    std::string minimum_supported_version = "3.0";
};

struct PublishedRelease {
    std::string manifest;   // the bytes served
    std::string signature;  // raw 64 bytes
    std::string full_url;
    std::string full_sha256;
    std::uint64_t full_size = 0;
    std::string patch_url;  // empty without a patch
    std::string patch_sha256;
};

// The static manifest and where its files are served.
struct PublishedStatic {
    std::string manifest;   // the bytes served
    std::string signature;  // raw 64 bytes over the canonical form
    std::string files_url;  // <base>/releases/fotaro/v<version>/static
};

class Simulator {
public:
    // Starts listening on port (0: any free port) of 127.0.0.1; keeps its
    // certificates, key and published files in `folder` (a new temporary
    // folder, removed at the end, when empty). `url_host` is the host that
    // published URLs name.
    explicit Simulator(std::filesystem::path folder = {}, int port = 0, std::string url_host = "127.0.0.1");
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const { return port_; }
    // https://<host>:<port>; host defaults to url_host.
    std::string base_url(const std::string& host = "") const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& public_key_file() const { return public_key_file_; }
    const std::string& public_key_text() const { return public_key_text_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Serves `bytes` at `path` from now on.
    void put_file(const std::string& path, std::string bytes);
    // The raw Ed25519 signature of `bytes` with the simulator's key.
    std::string sign(const std::string& bytes) const;

    // Publishes the release under /releases/fotaro/full/<version>/ and makes
    // its manifest and signature the served ones. Throws std::runtime_error
    // when a file cannot be read or xdelta3 fails.
    PublishedRelease publish_full(const FullRelease& release);
    // Publishes every file below `folder` as static version `version`: one
    // layer "static" listing each file with sha256, size and md5, and a summary
    // (md5 of the sorted file digests, count, size_kb) per top-level folder.
    // The signature covers the canonical form: compact, keys sorted.
    PublishedStatic publish_static(const std::filesystem::path& folder, const std::string& version,
                                   const std::string& notes = "");
    // Serves an earlier published manifest and its signature again.
    void replay_manifest(const std::string& version);
    // Serves a signature of the given kind for the current manifest.
    void corrupt_signature(SignatureFault fault);

    void add_fault(Fault fault);
    void clear_faults();
    std::vector<LoggedRequest> requests() const;
    void clear_requests();

private:
    struct File {
        std::shared_ptr<const std::string> bytes;
    };

    void handle(const httplib::Request& request, httplib::Response& response);
    std::optional<Fault> take_fault(const std::string& path);
    void serve(const httplib::Request& request, httplib::Response& response, std::shared_ptr<const std::string> bytes,
               const std::optional<Fault>& fault);
    // Waits up to `delay`, less when the simulator stops; false once stopping.
    bool pause(std::chrono::milliseconds delay);

    std::filesystem::path folder_;
    bool own_folder_ = false;
    std::string url_host_;
    std::filesystem::path ca_file_;
    std::filesystem::path public_key_file_;
    std::string public_key_text_;
    std::string private_key_;  // raw 32-byte seed
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    std::map<std::string, File> files_;
    std::map<std::string, PublishedRelease> releases_;  // by version
    std::string current_version_;
    std::vector<Fault> faults_;
    std::vector<LoggedRequest> requests_;
};

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(const std::string& bytes);

}  // namespace fotaro::update_sim
