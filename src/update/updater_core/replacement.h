#pragma once
// Swapping the installed executable for the candidate, keeping the old one as
// the backup. The installed path never stands empty: the backup is a second
// name (hard link) of the installed file, and the candidate replaces it in one
// rename.
#include "update/updater_core/update_transaction.h"

namespace fotaro::updater {

// Checks both files and the candidate's digest before anything moves, clears a
// leftover backup, stages the candidate beside the installed file, keeps the
// installed file as the backup and moves the candidate into place, persisting
// BACKING_UP and REPLACING on the way. On failure the old executable is back on
// the installed path (not started) and ReplacementFailed is thrown. The staging
// file is gone afterwards in every case.
void replace_installed(UpdateTransaction& transaction);

// Puts the backup back on the installed path (when both are already the same
// file only the backup's name is removed). Throws std::runtime_error.
void restore_backup(const UpdateTransaction& transaction);

// After success: deletes the backup, else moves it to its quarantine name; all
// failures ignored.
void remove_backup_quietly(const UpdateTransaction& transaction);

// Deletes staging files ".E.*.new" that a killed run left beside the installed file.
void remove_stale_staging(const UpdateTransaction& transaction);

}  // namespace fotaro::updater
