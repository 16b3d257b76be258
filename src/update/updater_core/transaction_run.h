#pragma once
// The whole update transaction and its recovery: wait for the application to
// end, recover what a crashed run left, swap the executables, start the new
// version and wait for its acknowledgement, rolling back when it does not come.
#include "update/updater_core/update_transaction.h"

#include <functional>
#include <optional>
#include <string>

namespace fotaro::updater {

// Starts the new version (installed_exe, update_id, version, health_file) and
// answers its process id, or none. Throws when it cannot be started.
using LaunchNew =
    std::function<std::optional<int>(const std::filesystem::path& installed_exe, const std::string& update_id,
                                     const std::string& version, const std::filesystem::path& health_file)>;
// Starts the installed executable again after a rollback or recovery; throws on failure.
using LaunchOld = std::function<void(const std::filesystem::path& installed_exe)>;
// Ends a process; throws when the request fails.
using TerminateProcess = std::function<void(int pid)>;
// Whether a process still runs.
using IsProcessRunning = std::function<bool(int pid)>;

// The whole transaction under the installation lock. Returns on success (phase
// COMPLETE); otherwise the state file ends in FAILED and an UpdateError kind is
// thrown. Without `terminate_process` the new process's group is killed; without
// `is_process_running` the platform's probes are used.
void run_replacement(UpdateTransaction& transaction, const LaunchNew& launch_new, const LaunchOld& launch_old,
                     const TerminateProcess& terminate_process = {}, const IsProcessRunning& is_process_running = {});

// Restores the backup and starts the old version (persisting ROLLING_BACK, then
// FAILED). Throws ReplacementFailed when there is no backup or it cannot be restored or started.
void rollback(UpdateTransaction& transaction, const LaunchOld& launch_old);

// What a recovery may start and stop. Without `launch_new` a recovery never
// rolls forward; without the other two the platform's probes are used.
struct RecoveryLaunches {
    LaunchNew launch_new;
    LaunchOld launch_old;
    TerminateProcess terminate_process;
    IsProcessRunning is_process_running;
};

// Finds and handles a transaction that an earlier run left unfinished. When
// the interrupted run's new version is in place (the installed file has the
// stored candidate digest, the stored phase is replacing, starting or
// health_wait) and it proves healthy (its acknowledgement from a process that
// still runs, or a new launch that acknowledges and stays up), the update is
// rolled forward: the backup goes and the state ends in COMPLETE. Otherwise the
// old version is put back and started and the state ends in FAILED. The answer
// is true when something was recovered. The paths are this transaction's.
// Throws ReplacementFailed when the state is unreadable or the recovery fails.
bool recover_interrupted(UpdateTransaction& transaction, const RecoveryLaunches& launches);
// The same without rolling forward: the old version is always put back.
bool recover_interrupted(UpdateTransaction& transaction, const LaunchOld& launch_old);

// Whether the process ended within the time. With `is_process_running` it is
// asked every 0.1 seconds; without, the platform waits for the exit itself (an
// exited but unreaped process counts as gone).
bool wait_for_parent_exit(int pid, double timeout_seconds, const IsProcessRunning& is_process_running = {});

}  // namespace fotaro::updater
