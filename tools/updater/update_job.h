#pragma once
// Reading the job the application hands to the updater (job.json, defined in
// handover_files.h), checked whole before anything on disk changes.
#include "update/updater_core/handover_files.h"
#include "update/updater_core/update_transaction.h"

#include <cstdint>
#include <filesystem>

namespace fotaro::updater {

// A job file larger than this is refused unread.
inline constexpr std::uintmax_t MAX_JOB_FILE_BYTES = 64 * 1024;

// Reads the job file and checks it as from_json(UpdateJob) does. Throws
// JobRefused, also for a file that is missing, too large or not JSON.
UpdateJob read_job(const std::filesystem::path& job_file);

// The transaction for a job: backup "<installed>.backup", state file
// ".<E>.update-state.json" beside the installed file (the same for every run on
// that installation, so a later run finds an interrupted one), health file
// "health.json" in the run directory, default time-outs.
UpdateTransaction transaction_for(const UpdateJob& job);

}  // namespace fotaro::updater
