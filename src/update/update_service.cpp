#include "update/update_service.h"

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/logging.h"
#include "core/public_url.h"
#include "core/random.h"
#include "update/manifest_signature.h"
#include "update/update_errors.h"
#include "update/update_source.h"
#include "update/update_url.h"
#include "update/updater_core/handover_files.h"
#include "update/version.h"
#include "update/version_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

constexpr int MAX_METADATA_REQUESTS = 6;
constexpr std::array REDIRECT_STATUSES = {301, 302, 303, 307, 308};
const char* const IN_PROGRESS = "更新已在进行中";
const char* const NEWEST = "当前已是最新版本";
const char* const VERIFYING = "正在验证新版客户端";
const char* const CANCELLED = "更新已取消";
const char* const HIGHEST_VERIFIED = ".highest_verified_version";

bool is_redirect(int status) {
    return std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), status) != REDIRECT_STATUSES.end();
}

// What the user reads of a failed run: plain reasons for a full disk and an
// unreachable server (the detail is in the log), else the failure's text.
std::string failure_text(const std::exception& error) {
    if (std::string(error.what()).find(std::strerror(ENOSPC)) != std::string::npos)
        return "磁盘空间不足，请清理磁盘后重试";
    return plain_transport_failure(error).value_or(error.what());
}

// Earlier run folders go, except the newest one, kept for diagnosis: the store
// holds at most that one and the run being prepared.
void remove_old_runs(const fs::path& temp_root) {
    std::vector<std::pair<fs::file_time_type, fs::path>> runs;
    std::error_code error;
    for (fs::directory_iterator it(temp_root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool run_name = name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!run_name || it->is_symlink(error) || !it->is_directory(error)) continue;
        runs.emplace_back(it->last_write_time(error), it->path());
    }
    std::sort(runs.rbegin(), runs.rend());
    for (std::size_t i = 1; i < runs.size(); ++i) {
        logger().debug("Removing the earlier update run " + runs[i].second.string());
        fs::remove_all(runs[i].second, error);
    }
}

}  // namespace

std::string fetch_update_metadata(const HttpSession& session, const std::string& url,
                                  const std::set<std::string>& allowed_hosts, std::size_t limit,
                                  const DownloadTiming& timing) {
    SessionOptions direct = session.options();
    direct.max_retries = 0;
    const HttpSession client(direct);
    std::string current = validate_update_url(url, allowed_hosts);
    // One deadline for the redirects and the answer together.
    const auto deadline = transfer_deadline(timing, limit);
    for (int number = 1;; ++number) {
        HttpRequest request;
        request.url = current;
        request.timeout = timing.read_timeout;
        request.connect_timeout = timing.connect_timeout;
        request.deadline = deadline;
        request.cancelled = timing.cancelled;
        HttpResponse response = client.send(request);
        if (is_redirect(response.status())) {
            const std::string location = response.header("Location").value_or("");
            response.close();
            if (location.empty()) throw UpdateMetadataError("update metadata redirect has no Location header");
            if (number == MAX_METADATA_REQUESTS) throw UpdateMetadataError("update metadata redirect limit exceeded");
            current = validate_update_url(resolve_url_reference(current, location).value_or(location), allowed_hosts);
            continue;
        }
        response.raise_for_status();
        std::string body = response.read(limit + 1);
        if (body.size() > limit) throw UpdateMetadataError("update metadata response is too large");
        return body;
    }
}

void write_update_job(const fs::path& job, const fs::path& candidate, const std::string& expected_sha256,
                      const fs::path& installed_exe, const fs::path& run_folder, const std::string& version) {
    updater::UpdateJob record;
    record.candidate = fs::absolute(candidate);
    record.expected_sha256 = expected_sha256;
    record.installed_exe = fs::absolute(installed_exe);
    record.parent_pid = ::getpid();
    record.temp_dir = fs::absolute(run_folder);
    record.update_id = run_folder.filename().string();
    record.version = version;
    write_file_atomic(job, updater::handover_file_text(record));
}

UpdateService::UpdateService(HttpSession session, UpdateServiceSettings settings)
    : session_(std::move(session)), settings_(std::move(settings)) {
    load_public_key(settings_.public_key_text);  // refuse an unusable key now, not at the first check
}

UpdateService::~UpdateService() {
    if (worker_.joinable()) worker_.join();
}

std::shared_ptr<const UpdateManifest> UpdateService::fetch_trusted_manifest() {
    return fetch_trusted_manifest(settings_.timing);
}

std::shared_ptr<const UpdateManifest> UpdateService::fetch_trusted_manifest(const DownloadTiming& timing) {
    const std::string bytes =
        fetch_update_metadata(session_, settings_.manifest_url, settings_.allowed_hosts, MAX_MANIFEST_BYTES, timing);
    const std::string signature =
        fetch_update_metadata(session_, settings_.signature_url, settings_.allowed_hosts, MAX_SIGNATURE_BYTES, timing);
    verify_manifest_signature(bytes, signature, settings_.public_key_text);
    const ManifestJson document = decode_manifest_json(bytes);
    // Both kinds are signed with one key: a static manifest served here is refused by name.
    if (document.find("layers") != nullptr && document.find("full") == nullptr)
        throw ManifestValidationError("full update manifest refused: the signed document is a static update manifest");
    auto manifest = std::make_shared<const UpdateManifest>(parse_manifest(document));
    refuse_older_than_verified(manifest->version());
    validate_update_url(manifest->full().url(), settings_.allowed_hosts);
    for (const auto& [source, patch] : manifest->patches()) validate_update_url(patch.url(), settings_.allowed_hosts);
    std::lock_guard lock(mutex_);
    last_trusted_ = manifest;
    return manifest;
}

void UpdateService::refuse_older_than_verified(const std::string& version) const {
    const fs::path memory = settings_.temp_root / HIGHEST_VERIFIED;
    std::optional<std::string> highest = remembered_version(memory);
    try {
        if (highest && is_newer_version(version, *highest)) {
            logger().warning("Refused full manifest " + version + ": " + *highest + " was verified before");
            throw UpdateManifestError(OLDER_MANIFEST_REFUSED);
        }
    } catch (const ManifestValidationError& unreadable) {
        logger().warning(std::string("Ignoring the remembered full version: ") + unreadable.what());
        highest.reset();
    }
    if (!highest || is_newer_version(*highest, version)) remember_version(memory, version);
}

UpdateCheck UpdateService::check() {
    const auto manifest = fetch_trusted_manifest();
    UpdateCheck answer;
    answer.has_update = is_newer_version(settings_.current_version, manifest->version());
    answer.current = settings_.current_version;
    answer.latest = manifest->version();
    answer.release_notes = manifest->release_notes();
    answer.mandatory = manifest->mandatory();
    answer.minimum_supported_version = manifest->minimum_supported_version();
    return answer;
}

UpdateProgress UpdateService::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

StartAnswer UpdateService::start() {
    std::unique_lock lock(mutex_);
    if (running_ || !take_file_lock()) return {false, IN_PROGRESS, "update_in_progress"};
    running_ = true;
    cancel_->store(false);
    progress_ = UpdateProgress{};
    if (!settings_.background) {
        lock.unlock();
        return run_and_release();
    }
    if (worker_.joinable()) worker_.join();  // the last run has ended: it cleared running_
    worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "update-service");
        run_and_release();
    });
    return {true, "更新已开始", ""};
}

bool UpdateService::cancel() {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    cancel_->store(true);
    return true;
}

DownloadTiming UpdateService::run_timing() const {
    DownloadTiming timing = settings_.timing;
    timing.cancelled = cancel_;
    return timing;
}

StartAnswer UpdateService::run_and_release() {
    StartAnswer answer;
    try {
        answer = run();
    } catch (const std::exception& error) {
        std::lock_guard lock(mutex_);
        const bool cancelled = cancel_->load();
        progress_.status = "error";
        progress_.stage = cancelled ? "cancelled" : "error";
        progress_.error = cancelled ? "cancelled" : error.what();
        progress_.message = cancelled ? CANCELLED : std::string("更新失败：") + failure_text(error);
        changed();
        logger().error(std::string("full update failed: ") + error.what());
        answer = {false, progress_.message, progress_.error};
    }
    release_locks();
    return answer;
}

StartAnswer UpdateService::run() {
    {
        std::lock_guard lock(mutex_);
        progress_.status = "running";
    }
    set_stage("checking", 0, "正在检查更新");
    std::shared_ptr<const UpdateManifest> manifest;
    {
        std::lock_guard lock(mutex_);
        manifest = last_trusted_;
    }
    if (!manifest || !is_newer_version(settings_.current_version, manifest->version())) {
        manifest = fetch_trusted_manifest(run_timing());
    }
    if (!is_newer_version(settings_.current_version, manifest->version())) {
        std::lock_guard lock(mutex_);
        progress_.status = "idle";
        progress_.stage = "checking";
        progress_.message = NEWEST;
        changed();
        return {false, NEWEST, ""};
    }
    return prepare(*manifest);
}

StartAnswer UpdateService::prepare(const UpdateManifest& manifest) {
    const fs::path run_folder = settings_.temp_root / random::uuid_hex();
    fs::create_directories(settings_.temp_root);
    remove_old_runs(settings_.temp_root);
    if (!fs::create_directory(run_folder)) throw std::runtime_error("update run folder exists: " + run_folder.string());
    const fs::path candidate = run_folder / "candidate.exe";
    const std::string installed_sha256 = sha256_file(settings_.current_exe_path);
    const auto patch = choose_patch(manifest, settings_.current_version, installed_sha256);
    int full_start = 5;
    bool patched = false;
    if (patch && settings_.patch_applier) {
        patched = try_patch(manifest, *patch, run_folder).has_value();
        if (!patched) full_start = 55;
    }
    const Artifact& full = manifest.full();
    if (!patched) {
        set_stage("downloading_full", full_start, "正在下载完整更新");
        download_artifact(session_, artifact_request(full, settings_.require_pe, settings_.require_elf), candidate,
                          settings_.allowed_hosts, 3, mapped_progress(full_start, 95), run_timing());
    }
    set_stage("verifying", 98, VERIFYING);
    {
        std::lock_guard lock(mutex_);
        progress_.error.clear();
    }
    validate_file(candidate, full.size(), full.sha256(), settings_.require_pe, settings_.require_elf);
    // The candidate replaces the installed file: it keeps that file's permissions.
    fs::permissions(candidate, fs::status(settings_.current_exe_path).permissions());

    const fs::path job = run_folder / "job.json";
    write_update_job(job, candidate, full.sha256(), settings_.current_exe_path, run_folder, manifest.version());
    const std::string ready = "更新已准备完成，即将重启";
    {
        std::lock_guard lock(mutex_);
        progress_.status = "ready";
        progress_.downloaded = progress_.total = full.size();
    }
    set_stage("ready_to_restart", 100, ready);
    settings_.updater_launcher(job);
    return {true, ready, ""};
}

std::optional<fs::path> UpdateService::try_patch(const UpdateManifest& manifest, const PatchArtifact& patch,
                                                 const fs::path& run_folder) {
    const fs::path candidate = run_folder / "candidate.exe";
    try {
        set_stage("downloading_patch", 5, "正在下载差分补丁");
        const DownloadResult downloaded =
            download_artifact(session_, artifact_request(patch), run_folder / "update.xdelta", settings_.allowed_hosts,
                              3, mapped_progress(5, 40), run_timing());
        set_stage("applying_patch", 45, "正在应用差分补丁");
        settings_.patch_applier(settings_.current_exe_path, downloaded.path, candidate);
        set_stage("verifying", 55, VERIFYING);
        validate_file(candidate, manifest.full().size(), patch.result_sha256(), settings_.require_pe,
                      settings_.require_elf);
        return candidate;
    } catch (const DownloadCancelled&) {
        throw;
    } catch (const std::exception& error) {
        logger().warning(std::string("update patch unusable, downloading the full update: ") + error.what());
        std::error_code ignored;
        fs::remove(candidate, ignored);
        {
            std::lock_guard lock(mutex_);
            progress_.error = error.what();
        }
        set_stage("patch_failed", 55, "补丁不可用，正在下载完整更新");
        return std::nullopt;
    }
}

void UpdateService::changed() {
    if (settings_.on_progress) settings_.on_progress(progress_);
}

void UpdateService::set_stage(const std::string& stage, int progress, const std::string& message) {
    std::lock_guard lock(mutex_);
    progress_.stage = stage;
    progress_.message = message;
    raise_progress(progress);
    changed();
}

void UpdateService::raise_progress(int value) {
    std::lock_guard lock(mutex_);
    progress_.progress = std::max(progress_.progress, std::clamp(value, 0, 100));
}

DownloadProgress UpdateService::mapped_progress(int start, int end) {
    return [this, start, end](std::uint64_t written, std::uint64_t total) {
        const int value = total == 0 ? 0 : start + static_cast<int>((end - start) * written / total);
        std::lock_guard lock(mutex_);
        progress_.downloaded = written;
        progress_.total = total;
        raise_progress(value);
        changed();
    };
}

bool UpdateService::take_file_lock() {
    fs::create_directories(settings_.temp_root);
    const fs::path path = settings_.temp_root / "update.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size == 0 && ::pwrite(fd, "", 1, 0) != 1) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path.string());
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return false;
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        logger().warning("cannot record the process id in " + path.string());
    }
    lock_fd_ = fd;
    return true;
}

void UpdateService::release_locks() {
    std::lock_guard lock(mutex_);
    if (lock_fd_ >= 0) {
        struct flock unlock {};
        unlock.l_type = F_UNLCK;
        unlock.l_whence = SEEK_SET;
        unlock.l_start = 0;
        unlock.l_len = 1;
        ::fcntl(lock_fd_, F_OFD_SETLK, &unlock);
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
    running_ = false;
}

}  // namespace fotaro::update
