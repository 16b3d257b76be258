#include "update_job.h"

#include "core/atomic_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

bool is_hex(const std::string& text, std::size_t length, bool lower_only) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [&](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
           });
}

const nlohmann::json& member(const nlohmann::json& job, const char* key) {
    auto found = job.find(key);
    if (found == job.end()) throw JobRefused(std::string("job key is missing: ") + key);
    return *found;
}

std::string text_member(const nlohmann::json& job, const char* key) {
    const nlohmann::json& value = member(job, key);
    if (!value.is_string()) throw JobRefused(std::string("job key must be text: ") + key);
    return value.get<std::string>();
}

fs::path path_member(const nlohmann::json& job, const char* key) {
    fs::path path = text_member(job, key);
    if (!path.is_absolute()) throw JobRefused(std::string("job path must be absolute: ") + key);
    return path;
}

int pid_member(const nlohmann::json& job, const char* key) {
    const nlohmann::json& value = member(job, key);
    if (!value.is_number_integer()) throw JobRefused(std::string("job key must be an integer: ") + key);
    long long pid = value.get<long long>();
    if (pid <= 0 || pid > INT_MAX) throw JobRefused(std::string("job key is not a process id: ") + key);
    return static_cast<int>(pid);
}

nlohmann::json parse_job_file(const fs::path& job_file) {
    std::error_code failed;
    std::uintmax_t size = fs::file_size(job_file, failed);
    if (failed) throw JobRefused("job file cannot be read: " + job_file.string() + ": " + failed.message());
    if (size > MAX_JOB_FILE_BYTES)
        throw JobRefused("job file is larger than " + std::to_string(MAX_JOB_FILE_BYTES) + " bytes");
    try {
        nlohmann::json job = nlohmann::json::parse(read_file_bytes(job_file));
        if (!job.is_object()) throw JobRefused("job file is not a JSON object");
        return job;
    } catch (const nlohmann::json::exception& error) {
        throw JobRefused(std::string("job file is not JSON: ") + error.what());
    } catch (const std::runtime_error& error) {
        throw JobRefused(error.what());
    }
}

}  // namespace

UpdateJob read_job(const fs::path& job_file) {
    nlohmann::json json = parse_job_file(job_file);
    if (text_member(json, "mode") != "replace") throw JobRefused("job mode must be \"replace\"");
    UpdateJob job;
    job.candidate = path_member(json, "candidate");
    job.expected_sha256 = text_member(json, "expected_sha256");
    if (!is_hex(job.expected_sha256, 64, false)) throw JobRefused("job expected_sha256 is not a SHA-256 digest");
    job.installed_exe = path_member(json, "installed_exe");
    job.parent_pid = pid_member(json, "parent_pid");
    job.temp_dir = path_member(json, "temp_dir");
    job.update_id = text_member(json, "update_id");
    if (!is_hex(job.update_id, 32, true)) throw JobRefused("job update_id is not 32 lower-case hex digits");
    job.version = text_member(json, "version");
    return job;
}

UpdateTransaction transaction_for(const UpdateJob& job) {
    UpdateTransaction t;
    t.update_id = job.update_id;
    t.version = job.version;
    t.installed_exe = job.installed_exe;
    t.candidate = job.candidate;
    t.backup = job.installed_exe.string() + ".backup";
    t.state_file = side_file(t, ".update-state.json");
    t.health_file = job.temp_dir / "health.json";
    t.parent_pid = job.parent_pid;
    t.expected_candidate_sha256 = job.expected_sha256;
    return t;
}

}  // namespace fotaro::updater
