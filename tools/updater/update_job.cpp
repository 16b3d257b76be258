#include "update_job.h"

#include "core/atomic_file.h"

#include <nlohmann/json.hpp>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

nlohmann::json parse_job_file(const fs::path& job_file) {
    std::error_code failed;
    std::uintmax_t size = fs::file_size(job_file, failed);
    if (failed) throw JobRefused("job file cannot be read: " + job_file.string() + ": " + failed.message());
    if (size > MAX_JOB_FILE_BYTES)
        throw JobRefused("job file is larger than " + std::to_string(MAX_JOB_FILE_BYTES) + " bytes");
    try {
        return nlohmann::json::parse(read_file_bytes(job_file));
    } catch (const nlohmann::json::exception& error) {
        throw JobRefused(std::string("job file is not JSON: ") + error.what());
    } catch (const std::runtime_error& error) {
        throw JobRefused(error.what());
    }
}

}  // namespace

UpdateJob read_job(const fs::path& job_file) { return parse_job_file(job_file).get<UpdateJob>(); }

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
