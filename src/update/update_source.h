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
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/outbound_http.h"
#include "update/manifest_json.h"

namespace fotaro::update {

// A manifest or signature, or the text of why there is none.
template <class T>
struct SourceAnswer {
    std::optional<T> value;
    std::optional<std::string> error;
};

class IUpdateSource {
public:
    virtual ~IUpdateSource() = default;
    virtual SourceAnswer<ManifestJson> get_manifest() = 0;
    // Raw signature bytes of the manifest. By default there are none.
    virtual SourceAnswer<std::string> get_manifest_signature();
    // Fetches the file at `relative_path` (as published, "/" separated) into
    // `dest_path`, refusing one longer than `max_bytes`. False on any failure;
    // `dest_path` then holds what it held before.
    virtual bool download_file(const std::string& relative_path, const std::filesystem::path& dest_path,
                               std::uint64_t max_bytes) = 0;
};

// The update server: every address, redirects included, must be HTTPS on the
// base URL's host.
class HttpUpdateSource : public IUpdateSource {
public:
    // `session` is the outbound session (create_session() in the program).
    HttpUpdateSource(std::string base_url, int timeout_seconds = 15, std::string product = "",
                     std::optional<HttpSession> session = std::nullopt);

    SourceAnswer<ManifestJson> get_manifest() override;
    SourceAnswer<std::string> get_manifest_signature() override;
    bool download_file(const std::string& relative_path, const std::filesystem::path& dest_path,
                       std::uint64_t max_bytes) override;

    const std::string& base_url() const { return base_url_; }
    const std::string& product() const { return product_; }
    // The address of a path below the base, e.g. "updates/fotaro/manifest.json".
    std::string address(const std::string& path) const;

private:
    // GET with at most MAX_REDIRECTS redirects followed by hand, each address
    // HTTPS on the base URL's host; a status of 400 and above throws.
    HttpResponse open(const std::string& path) const;
    std::string fetch(const std::string& path, std::size_t limit) const;

    std::string base_url_;
    std::chrono::milliseconds timeout_;
    std::string product_;
    HttpSession session_;
    std::set<std::string> allowed_hosts_;
};

class LocalUpdateSource : public IUpdateSource {
public:
    // Works on <project_root>/updates.
    explicit LocalUpdateSource(const std::filesystem::path& project_root);

    SourceAnswer<ManifestJson> get_manifest() override;
    SourceAnswer<std::string> get_manifest_signature() override;
    bool download_file(const std::string& relative_path, const std::filesystem::path& dest_path,
                       std::uint64_t max_bytes) override;

private:
    std::filesystem::path folder_;
};

class FallbackUpdateSource : public IUpdateSource {
public:
    explicit FallbackUpdateSource(std::vector<std::shared_ptr<IUpdateSource>> sources);

    SourceAnswer<ManifestJson> get_manifest() override;
    SourceAnswer<std::string> get_manifest_signature() override;
    bool download_file(const std::string& relative_path, const std::filesystem::path& dest_path,
                       std::uint64_t max_bytes) override;

    // Index of the source that answered last.
    std::size_t active_index() const;

private:
    // The active source first, then the others in order.
    std::vector<std::size_t> order() const;
    void make_active(std::size_t index);

    std::vector<std::shared_ptr<IUpdateSource>> sources_;
    mutable std::mutex mutex_;
    std::size_t active_ = 0;  // Guarded by mutex_.
};

// The program's source: the update server with the product "fotaro", then the
// updates/ folder of the installation.
std::shared_ptr<IUpdateSource> create_update_source();

}  // namespace fotaro::update
