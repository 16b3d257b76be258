#pragma once
// Where static updates come from: the update server over HTTP, the updates/
// folder of the installation, or the first of several that answers.
//
//   FallbackUpdateSource source({std::make_shared<HttpUpdateSource>(url, 15, "fotaro"),
//                                std::make_shared<LocalUpdateSource>(install_dir)});
//
// Every read is bounded: the manifest by MAX_MANIFEST_BYTES, the signature by
// MAX_SIGNATURE_BYTES and a file by the limit its caller gives, counted while
// the bytes arrive.
#include "core/outbound_http.h"
#include "update/artifact_download.h"
#include "update/manifest_json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace fotaro::update {

// Why a source has nothing to give.
enum class FetchFailure {
    NOT_CONFIGURED,  // no update server address, no source, no public key
    MISSING,         // the source has no such manifest, signature or file
    UNREADABLE,      // fetching or reading failed: network, status, size limit, file system
    INVALID,         // it arrived but cannot be used: not JSON, bad signature, a path outside the folder
};

struct FetchError {
    FetchFailure kind;
    std::string message;  // manifest and signature failures in Chinese for the interface; downloads in English
};

// What a source answered: the value, or a named failure with its message.
// Every answer has to be looked at: a dropped failure does not compile quietly.
template <class T>
class [[nodiscard]] FetchResult {
public:
    FetchResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    FetchResult(FetchError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; throws std::logic_error on a failure.
    const T& value() const {
        if (!ok()) throw std::logic_error("no value in a failed fetch: " + std::get<1>(state_).message);
        return std::get<0>(state_);
    }
    // The failure; throws std::logic_error when there is a value.
    const FetchError& error() const {
        if (ok()) throw std::logic_error("a successful fetch has no failure");
        return std::get<1>(state_);
    }
    FetchFailure failure() const { return error().kind; }
    const std::string& message() const { return error().message; }

private:
    std::variant<T, FetchError> state_;
};

class IUpdateSource {
public:
    virtual ~IUpdateSource() = default;
    virtual FetchResult<ManifestJson> get_manifest() = 0;
    // Raw signature bytes of the manifest. By default there are none (MISSING).
    virtual FetchResult<std::string> get_manifest_signature();
    // Fetches the file at `relative_path` (as published, "/" separated) into
    // `dest_path`, refusing one longer than `max_bytes`, and answers `dest_path`.
    // On a failure `dest_path` holds what it held before.
    virtual FetchResult<std::filesystem::path> download_file(const std::string& relative_path,
                                                             const std::filesystem::path& dest_path,
                                                             std::uint64_t max_bytes) = 0;
    // Requests end at once while `cancelled` is true (nothing is watched by default).
    virtual void watch_cancellation(std::shared_ptr<const std::atomic<bool>> cancelled) { (void)cancelled; }
};

// The update server: every address, redirects included, must be HTTPS on the
// base URL's host.
class HttpUpdateSource : public IUpdateSource {
public:
    // `session` is the outbound session (create_session() in the program).
    // Every request must end by the deadline `deadlines` gives for its declared
    // bytes (the manifest, signature or file limit); its other members are unused.
    HttpUpdateSource(std::string base_url, int timeout_seconds = 15, std::string product = "",
                     std::optional<HttpSession> session = std::nullopt, DownloadTiming deadlines = {});
    void watch_cancellation(std::shared_ptr<const std::atomic<bool>> cancelled) override;

    FetchResult<ManifestJson> get_manifest() override;
    FetchResult<std::string> get_manifest_signature() override;
    FetchResult<std::filesystem::path> download_file(const std::string& relative_path,
                                                     const std::filesystem::path& dest_path,
                                                     std::uint64_t max_bytes) override;

    const std::string& base_url() const { return base_url_; }
    const std::string& product() const { return product_; }
    // The address of a path below the base, e.g. "updates/fotaro/manifest.json".
    std::string address(const std::string& path) const;

private:
    // GET with at most MAX_REDIRECTS redirects followed by hand, each address
    // HTTPS on the base URL's host; a status of 400 and above throws.
    HttpResponse open(const std::string& path, std::uint64_t declared_bytes) const;
    std::string fetch(const std::string& path, std::size_t limit) const;

    std::string base_url_;
    std::chrono::milliseconds timeout_;
    DownloadTiming deadlines_;
    std::shared_ptr<const std::atomic<bool>> cancelled_;  // set before use, while nothing runs
    std::string product_;
    HttpSession session_;
    std::set<std::string> allowed_hosts_;
};

class LocalUpdateSource : public IUpdateSource {
public:
    // Works on <project_root>/updates.
    explicit LocalUpdateSource(const std::filesystem::path& project_root);

    FetchResult<ManifestJson> get_manifest() override;
    FetchResult<std::string> get_manifest_signature() override;
    FetchResult<std::filesystem::path> download_file(const std::string& relative_path,
                                                     const std::filesystem::path& dest_path,
                                                     std::uint64_t max_bytes) override;

private:
    std::filesystem::path folder_;
};

// A failure of every source names the gravest kind among them (INVALID before
// UNREADABLE before MISSING before NOT_CONFIGURED) and joins their messages.
class FallbackUpdateSource : public IUpdateSource {
public:
    explicit FallbackUpdateSource(std::vector<std::shared_ptr<IUpdateSource>> sources);

    FetchResult<ManifestJson> get_manifest() override;
    FetchResult<std::string> get_manifest_signature() override;
    FetchResult<std::filesystem::path> download_file(const std::string& relative_path,
                                                     const std::filesystem::path& dest_path,
                                                     std::uint64_t max_bytes) override;

    // Index of the source that answered last.
    std::size_t active_index() const;
    void watch_cancellation(std::shared_ptr<const std::atomic<bool>> cancelled) override;

private:
    // The active source first, then the others in order.
    std::vector<std::size_t> order() const;
    void make_active(std::size_t index);

    std::vector<std::shared_ptr<IUpdateSource>> sources_;
    mutable std::mutex mutex_;
    std::size_t active_ = 0;  // Guarded by mutex_.
};

// For a transport failure of the HTTP client (whose own text is English, such
// as "Could not resolve host: ..."), the plain Chinese reason the user is
// shown; none for any other failure.
std::optional<std::string> plain_transport_failure(const std::exception& error);

// The program's source: the update server with the product "fotaro", then the
// updates/ folder of the installation.
std::shared_ptr<IUpdateSource> create_update_source();

}  // namespace fotaro::update
