#pragma once
// Downloads one update artifact to a file, resumably and with bounded retries,
// and proves it is exactly the file the signed manifest names: size, SHA-256
// and, when asked, a sound executable header (Windows PE or Linux ELF).
//
//   DownloadResult result = download_artifact(session, artifact_request(manifest.full(), false, true),
//                                             work / "candidate.exe", allowed_hosts);
//
// The transfer goes to "<destination>.part" first; a failed attempt leaves it
// in place, so the next attempt (or call) asks only for the rest.
#include "core/digest.h"
#include "core/outbound_http.h"
#include "update/manifest.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fotaro::update {

// The artifact cannot be downloaded safely. `cause()` is the last failure of
// the retry loop when it gave up, else empty.
class DownloadError : public std::runtime_error {
public:
    explicit DownloadError(const std::string& message, std::string cause = {})
        : std::runtime_error(message), cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

// A downloaded file fails validation.
class DownloadValidationError : public DownloadError {
public:
    using DownloadError::DownloadError;
};

struct ArtifactRequest {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    bool require_pe = false;
    bool require_elf = false;
};

ArtifactRequest artifact_request(const Artifact& artifact, bool require_pe = false, bool require_elf = false);

struct DownloadResult {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string sha256;  // lower case
};

// Called with (bytes now in the partial file, artifact size) after every chunk.
using DownloadProgress = std::function<void(std::uint64_t written, std::uint64_t total)>;

// Time limits, the pause between attempts and the cancellation switch; tests
// shorten them and record pauses.
struct DownloadTiming {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};
    // Every request must end within this floor plus the time its declared
    // bytes take at the slowest rate accepted, however the peer trickles.
    std::chrono::milliseconds deadline_floor{30'000};
    std::uint64_t slowest_bytes_per_second = 64 * 1024;
    std::function<void(std::chrono::milliseconds)> pause;  // empty: really sleep
    // When set and true, requests end at once and downloads throw DownloadCancelled.
    std::shared_ptr<const std::atomic<bool>> cancelled;
};

// The instant by which a request for `bytes` must have ended.
std::chrono::steady_clock::time_point transfer_deadline(const DownloadTiming& timing, std::uint64_t bytes);

// The download was cancelled through DownloadTiming::cancelled.
class DownloadCancelled : public DownloadError {
public:
    DownloadCancelled() : DownloadError("Artifact download cancelled") {}
};

// `session` should not retry by itself (max_retries 0): this loop is the retry.
// Throws DownloadError, DownloadValidationError, std::runtime_error for file
// system failures, or std::invalid_argument "retries must be at least 1".
DownloadResult download_artifact(const HttpSession& session, const ArtifactRequest& artifact,
                                 const std::filesystem::path& destination, const std::set<std::string>& allowed_hosts,
                                 int retries = 3, const DownloadProgress& progress = {},
                                 const DownloadTiming& timing = {});

// Throws DownloadValidationError on the first check that fails.
void validate_file(const std::filesystem::path& path, std::uint64_t expected_size, std::string_view expected_sha256,
                   bool require_pe = false, bool require_elf = false);

// The executable header checks on their own; throw DownloadValidationError.
void check_pe_header(const std::filesystem::path& path);
void check_elf_header(const std::filesystem::path& path);

// The URL policy of artifacts, applied to the first URL and every redirect
// target; throws DownloadError.
void check_artifact_url(const std::string& url, const std::set<std::string>& allowed_hosts);

}  // namespace fotaro::update
