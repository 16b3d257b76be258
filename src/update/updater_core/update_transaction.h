#pragma once
// One replacement of the installed executable, and its persisted record (the
// state file), which a later run reads to recover an interrupted transaction.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fotaro::updater {

enum class UpdatePhase { PREPARING, BACKING_UP, REPLACING, STARTING, HEALTH_WAIT, COMPLETE, ROLLING_BACK, FAILED };

// "preparing", "backing_up", ... as stored in the state file.
std::string_view phase_text(UpdatePhase phase);
// The phase with this text, or none.
std::optional<UpdatePhase> phase_from_text(std::string_view text);

struct UpdateTransaction {
    std::string update_id;
    std::string version;  // the version the new executable must acknowledge
    std::filesystem::path installed_exe;
    std::filesystem::path candidate;
    std::filesystem::path backup;
    std::filesystem::path state_file;
    std::filesystem::path health_file;
    double health_timeout = 30.0;
    std::optional<int> parent_pid;
    double parent_timeout = 30.0;
    std::optional<std::string> expected_candidate_sha256;
    double process_exit_timeout = 10.0;
    UpdatePhase phase = UpdatePhase::PREPARING;
    std::optional<std::string> error;
    // How long the new process must stay up after its acknowledgement: one
    // that acknowledges and ends at once is no healthy version. Not stored.
    double settle_timeout = 2.0;
};

// What a later run reads back from a state file: the phase, and what it needs
// to tell whether the interrupted run's new version is in place and healthy.
struct StoredTransaction {
    UpdatePhase phase = UpdatePhase::PREPARING;
    std::string update_id;  // "" when the record has none
    std::string version;
    std::optional<std::string> expected_candidate_sha256;
    std::filesystem::path health_file;
};

// The state file's text: every field, keys sorted, non-ASCII as itself, LF line ends.
std::string state_file_text(const UpdateTransaction& transaction);

// Sets the phase and writes the state file atomically (its folder created).
// Throws std::runtime_error when it cannot be written.
void persist_phase(UpdateTransaction& transaction, UpdatePhase phase);

// The stored phase of a state file; throws ReplacementFailed "transaction state
// is unreadable: ..." for an unreadable file, bad JSON or a missing or unknown phase.
UpdatePhase read_stored_phase(const std::filesystem::path& state_file);
// The stored record; throws as read_stored_phase. Members other than the
// phase that are absent or not text stay empty.
StoredTransaction read_stored_transaction(const std::filesystem::path& state_file);

// Files beside the installed executable E: ".E<suffix>".
std::filesystem::path side_file(const UpdateTransaction& transaction, std::string_view suffix);
// The quarantine name of a leftover backup: ".<backup name>.stale-<update_id>".
std::filesystem::path quarantine_path(const UpdateTransaction& transaction);

}  // namespace fotaro::updater
