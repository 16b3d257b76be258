#include "update/updater_core/replacement.h"

#include "core/digest.h"
#include "update/updater_core/boundary_hook.h"
#include "update/updater_core/file_steps.h"
#include "update/updater_core/updater_errors.h"

#include <algorithm>
#include <cctype>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void check_files(const UpdateTransaction& t) {
    if (!fs::is_regular_file(t.installed_exe))
        throw ReplacementFailed("installed executable is missing: " + t.installed_exe.string());
    if (!fs::is_regular_file(t.candidate))
        throw ReplacementFailed("candidate executable is missing: " + t.candidate.string());
}

// Moves a leftover backup aside (never touching the installed file) and deletes it when possible.
void clear_stale_backup(const UpdateTransaction& t) {
    if (!name_exists(t.backup)) return;
    fs::path quarantine = quarantine_path(t);
    remove_quietly(quarantine);
    try {
        rename_synced(t.backup, quarantine);
    } catch (const std::exception& error) {
        throw ReplacementFailed("stale backup could not be cleared: " + t.backup.string() + " (" + error.what() + ")");
    }
    remove_quietly(quarantine);
}

void check_digest(const UpdateTransaction& t) {
    if (!t.expected_candidate_sha256) return;
    std::string actual = sha256_file(t.candidate);
    if (actual != lower(*t.expected_candidate_sha256))
        throw ReplacementFailed("candidate SHA256 mismatch: expected " + *t.expected_candidate_sha256 + ", got " +
                                actual);
}

void stage_candidate(const UpdateTransaction& t, const fs::path& staging) {
    copy_file_synced(t.candidate, staging);
    reach_boundary("staging-written");
    if (!same_volume(staging, t.installed_exe))
        throw std::runtime_error("staged candidate is not on the destination volume");
}

void move_candidate_into_place(const UpdateTransaction& t, const fs::path& staging) {
    try {
        rename_synced(staging, t.installed_exe);
    } catch (const std::exception& error) {
        restore_backup(t);
        throw ReplacementFailed(std::string("candidate replacement failed: ") + error.what());
    }
    reach_boundary("candidate-renamed");
}

// A failed step after the backup was made: the old executable goes back in place.
[[noreturn]] void undo_replacement(const UpdateTransaction& t, const std::exception& error) {
    if (name_exists(t.backup) && (!name_exists(t.installed_exe) || same_file(t.backup, t.installed_exe))) {
        try {
            restore_backup(t);
        } catch (const std::exception& restore_error) {
            throw ReplacementFailed(std::string("replacement failed (") + error.what() + "); backup restore failed (" +
                                    restore_error.what() + ")");
        }
    }
    throw ReplacementFailed(std::string("replacement failed: ") + error.what());
}

}  // namespace

void replace_installed(UpdateTransaction& t) {
    check_files(t);
    clear_stale_backup(t);
    check_digest(t);
    persist_phase(t, UpdatePhase::BACKING_UP);
    fs::path staging = side_file(t, "." + t.update_id + ".new");
    try {
        stage_candidate(t, staging);
        link_or_copy(t.installed_exe, t.backup);
        reach_boundary("backup-linked");
        persist_phase(t, UpdatePhase::REPLACING);
        move_candidate_into_place(t, staging);
    } catch (const ReplacementFailed&) {
        remove_quietly(staging);
        throw;
    } catch (const std::exception& error) {
        remove_quietly(staging);
        undo_replacement(t, error);
    }
    remove_quietly(staging);
}

void restore_backup(const UpdateTransaction& t) {
    if (!name_exists(t.backup)) throw std::runtime_error("backup is missing: " + t.backup.string());
    if (same_file(t.backup, t.installed_exe)) {
        // The old executable never left its place; only the second name goes.
        fs::remove(t.backup);
        return;
    }
    rename_synced(t.backup, t.installed_exe);
}

void remove_backup_quietly(const UpdateTransaction& t) {
    std::error_code failed;
    if (fs::remove(t.backup, failed) || !failed) return;
    fs::path quarantine = quarantine_path(t);
    remove_quietly(quarantine);
    fs::rename(t.backup, quarantine, failed);
}

void remove_stale_staging(const UpdateTransaction& t) {
    std::string prefix = "." + t.installed_exe.filename().string() + ".";
    std::error_code failed;
    for (const fs::directory_entry& entry : fs::directory_iterator(t.installed_exe.parent_path(), failed)) {
        std::string name = entry.path().filename().string();
        if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".new"))
            remove_quietly(entry.path());
    }
}

}  // namespace fotaro::updater
