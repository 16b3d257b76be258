#pragma once
// The job the application hands to the updater (job.json), checked whole before
// anything on disk changes.
#include "update/updater_core/update_transaction.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace fotaro::updater {

// A job file that is missing, too large, not JSON or breaks a rule below.
class JobRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A job file larger than this is refused unread.
inline constexpr std::uintmax_t MAX_JOB_FILE_BYTES = 64 * 1024;

struct UpdateJob {
    std::filesystem::path candidate;
    std::string expected_sha256;
    std::filesystem::path installed_exe;
    int parent_pid = 0;
    std::filesystem::path temp_dir;
    std::string update_id;  // names side files, so only 32 lower-case hex digits
    std::string version;
};

// Reads and checks the job: every key present with its type, `mode` "replace",
// absolute paths, `update_id` of 32 lower-case hex digits, `expected_sha256` of
// 64 hex digits, `parent_pid` a positive process id. Throws JobRefused.
UpdateJob read_job(const std::filesystem::path& job_file);

// The transaction for a job: backup "<installed>.backup", state file
// ".<E>.update-state.json" beside the installed file (the same for every run on
// that installation, so a later run finds an interrupted one), health file
// "health.json" in the run directory, default time-outs.
UpdateTransaction transaction_for(const UpdateJob& job);

}  // namespace fotaro::updater
