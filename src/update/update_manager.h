#pragma once
// Static updates: a signed manifest lists web assets (and backend patch
// modules) in layers; a newer version is fetched file by file into
// v<version>/static of the update store, checked against its digests and then
// made active. One earlier complete version is kept for rollback.
//
//   UpdateManager manager(VERSION, create_update_source(), key_text, get_update_dir());
//   auto check = manager.check_update();
//   if (check.has_update) manager.apply_update(*check.manifest);
//
// check_update, apply_update and rollback run one at a time (a second caller
// waits); get_status and the getters may be called from any thread.
#include "update/manifest_json.h"
#include "update/update_errors.h"
#include "update/update_source.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fotaro::update {

// A file larger than this is refused while it streams when its entry gives no size.
inline constexpr std::uint64_t MAX_STATIC_FILE_BYTES = 256ull * 1024 * 1024;

// A manifest path or version text that would lead out of the update store.
class UnsafeUpdatePath : public UpdateManifestError {
public:
    using UpdateManifestError::UpdateManifestError;
};

// The disk of the update store has no room for the update (or a write found it full).
class StoreFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StaticUpdateStatus {
    std::string state = "idle";  // idle, downloading, failed, ready
    int progress = 0;            // items done
    int total = 0;
    std::string message;
};

struct StaticCheck {
    bool has_update = false;
    std::optional<ManifestJson> manifest;
    std::optional<std::string> error;
};

struct StaticApply {
    bool success = false;
    std::vector<std::string> failed_paths;  // as written in the manifest
    bool cancelled = false;                 // cancel() stopped it; the files not fetched are among the failed
};

// Called with (items done, items in all) after each fetched file or summary.
using StaticProgress = std::function<void(int done, int total)>;

class UpdateManager {
public:
    // An empty key text means there is none: every check fails.
    UpdateManager(std::string current_version, std::shared_ptr<IUpdateSource> source, std::string public_key_text,
                  std::filesystem::path update_dir);

    StaticCheck check_update();
    // Throws ManifestValidationError for a subdirectory summary that lacks a
    // key, or a manifest whose signature no longer verifies, UnsafeUpdatePath
    // for a version text that is no plain folder name, StoreFull (its message
    // for the user) when the disk lacks room for the declared files; all before
    // anything is fetched. An entry without `size`, or whose path passes a
    // symbolic link inside the store, fails without a request.
    StaticApply apply_update(const ManifestJson& manifest, const StaticProgress& progress = {});
    std::string get_active_version() const;
    std::optional<std::filesystem::path> get_static_override_dir() const;
    // The version now active, or none when there is no complete earlier one.
    std::optional<std::string> rollback();
    // Removes the partial files killed applies left (".part", ".download",
    // ".tmp") below the store's version folders. Applies call it first.
    void remove_leftovers();
    // Stops an apply in progress (its current request ends at once, the
    // remaining files are not fetched); false when none runs. Any thread.
    bool cancel();
    StaticUpdateStatus get_status() const;

    const std::string& current_version() const { return current_version_; }
    const std::string& public_key_text() const { return public_key_text_; }
    const std::filesystem::path& update_dir() const { return update_dir_; }

private:
    // The manifest's signature once it verifies, or why there is none:
    // NOT_CONFIGURED without a key, the source's failure, MISSING for an empty
    // signature, INVALID when it does not verify.
    FetchResult<std::string> verified_signature(const ManifestJson& manifest);
    StaticApply apply_locked(const ManifestJson& manifest, const StaticProgress& progress);
    void set_status(StaticUpdateStatus status);
    std::optional<std::string> recorded_version() const;
    void clean_up(const std::string& kept);
    // Throws StoreFull when the store's disk has less room than `bytes` and a margin.
    void check_room(std::uint64_t bytes) const;

    std::string current_version_;
    std::shared_ptr<IUpdateSource> source_;
    std::string public_key_text_;
    std::filesystem::path update_dir_;

    std::mutex operation_mutex_;  // held through check, apply and rollback
    std::atomic<bool> applying_{false};
    // Watched by the source's requests; true only between cancel() and the end of that apply.
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex status_mutex_;
    StaticUpdateStatus status_;  // Guarded by status_mutex_.
};

// Loose version order: the first three dot-separated pieces, each read from its
// digits only (none: 0), missing pieces 0. "v3.18-beta" ranks as (3, 18, 0).
std::strong_ordering compare_loose_versions(std::string_view a, std::string_view b);

// The path made plain: "\" as "/", empty and "." pieces dropped. Throws
// UnsafeUpdatePath "unsafe update path: <path>" for an empty or absolute path,
// a ".." piece or a piece with ":".
std::string safe_update_path(std::string_view path);
// Throws UnsafeUpdatePath "unsafe update version: <version>" when the text
// cannot name a folder of its own: empty, "/", "\", ":", "..", controls.
void check_update_version(std::string_view version);

// The manifest's `version` text ("0.0.0" when it has none).
std::string manifest_version(const ManifestJson& manifest);
// A top-level text member, or "" when there is none.
std::string manifest_text(const ManifestJson& manifest, std::string_view key);

}  // namespace fotaro::update
