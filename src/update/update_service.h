#pragma once
// The full update: fetch the signed manifest, and on request prepare the new
// executable in a private run folder (a differential patch on the installed
// build when the manifest has one for it, else or when that fails the whole
// file), verify it against the signed digest, write the updater's job file and
// hand over to the updater.
//
// check() and start() run on request threads; a run goes on the thread
// "update-service" (or inline without `background`). progress() may be called
// from any thread at any time.
#include "core/outbound_http.h"
#include "update/artifact_download.h"
#include "update/manifest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace fotaro::update {

inline constexpr std::size_t MAX_MANIFEST_BYTES = 1'048'576;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 4'096;

// Fetching update metadata failed: a redirect broke the rules or the answer is too large.
class UpdateMetadataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// GET of a manifest or signature: the URL and every redirect target pass
// validate_update_url, at most six requests, answers of 400 and above throw
// HttpStatusError, a body above `limit` bytes throws UpdateMetadataError
// (counted while reading).
std::string fetch_update_metadata(const HttpSession& session, const std::string& url,
                                  const std::set<std::string>& allowed_hosts, std::size_t limit,
                                  const DownloadTiming& timing = {});

struct UpdateCheck {
    bool has_update = false;
    std::string current;
    std::string latest;
    std::string release_notes;
    std::string download_url;  // always empty
    std::string update_type = "full";
    bool mandatory = false;
    std::string minimum_supported_version;
};

struct UpdateProgress {
    std::string status = "idle";  // idle, running, ready, error
    std::string stage = "idle";
    int progress = 0;  // 0 to 100
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::string error;
    std::string message;
};

struct StartAnswer {
    bool started = false;
    std::string message;
    std::string error;  // empty, "update_in_progress" or the failure text
};

// Makes the candidate the new version: called with the job file's path.
using UpdaterLauncher = std::function<void(const std::filesystem::path& job)>;
// Decodes a patch: (base, patch, output); throws on failure.
using PatchApplier =
    std::function<void(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&)>;

struct UpdateServiceSettings {
    std::string current_version;
    std::filesystem::path current_exe_path;
    std::string manifest_url;
    std::string signature_url;
    std::string public_key_text;
    std::set<std::string> allowed_hosts;
    std::filesystem::path temp_root;  // the work area full/
    UpdaterLauncher updater_launcher;
    PatchApplier patch_applier;  // empty: never patch
    bool background = false;
    DownloadTiming timing;
    // The candidate's executable header check: ELF on this system.
    bool require_pe = false;
    bool require_elf = true;
    // Sees every change of the progress record, under the service's lock.
    std::function<void(const UpdateProgress&)> on_progress;
};

class UpdateService {
public:
    // Throws SignatureVerificationError when the key text is no usable public key.
    UpdateService(HttpSession session, UpdateServiceSettings settings);
    // Waits for a run in progress.
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // Fetch, signature, schema and URL failures are thrown.
    UpdateCheck check();
    StartAnswer start();
    // Asks a run in progress to stop its downloads; it then ends in stage
    // "cancelled". False when no run is in progress.
    bool cancel();
    UpdateProgress progress() const;

    // The verified manifest, fetched again (and remembered).
    std::shared_ptr<const UpdateManifest> fetch_trusted_manifest();

private:
    std::shared_ptr<const UpdateManifest> fetch_trusted_manifest(const DownloadTiming& timing);
    // Throws UpdateManifestError OLDER_MANIFEST_REFUSED when a higher version was
    // verified before; otherwise remembers the version when it is the highest.
    void refuse_older_than_verified(const std::string& version) const;
    // The settings' timing with this service's cancellation switch.
    DownloadTiming run_timing() const;
    StartAnswer run();
    StartAnswer run_and_release();
    StartAnswer prepare(const UpdateManifest& manifest);
    std::optional<std::filesystem::path> try_patch(const UpdateManifest& manifest, const PatchArtifact& patch,
                                                   const std::filesystem::path& run_folder);
    void changed();  // with mutex_ held
    void set_stage(const std::string& stage, int progress, const std::string& message);
    void raise_progress(int value);
    DownloadProgress mapped_progress(int start, int end);
    bool take_file_lock();
    void release_locks();

    HttpSession session_;
    UpdateServiceSettings settings_;

    mutable std::recursive_mutex mutex_;
    UpdateProgress progress_;                             // Guarded by mutex_.
    bool running_ = false;                                // Guarded by mutex_.
    int lock_fd_ = -1;                                    // Guarded by mutex_.
    std::shared_ptr<const UpdateManifest> last_trusted_;  // Guarded by mutex_.
    std::thread worker_;
    // Set by cancel(), cleared by start(); the run's requests watch it.
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// The job file for the updater: sorted keys, written atomically.
void write_update_job(const std::filesystem::path& job, const std::filesystem::path& candidate,
                      const std::string& expected_sha256, const std::filesystem::path& installed_exe,
                      const std::filesystem::path& run_folder, const std::string& version);

}  // namespace fotaro::update
