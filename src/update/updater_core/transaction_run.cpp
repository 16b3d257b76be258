#include "update/updater_core/transaction_run.h"

#include "core/digest.h"
#include "platform/process.h"
#include "update/updater_core/boundary_hook.h"
#include "update/updater_core/file_steps.h"
#include "update/updater_core/health_wait.h"
#include "update/updater_core/installation_lock.h"
#include "update/updater_core/replacement.h"
#include "update/updater_core/updater_errors.h"
#include "update/updater_core/updater_log.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

// Polls until the probe says the process is gone; true when it went in time.
bool poll_until_gone(int pid, double timeout_seconds, const IsProcessRunning& is_running) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (is_running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return true;
}

// A new process that ends within `seconds` after acknowledging did not start
// for good; throws HealthCheckFailed then.
void watch_settled(int pid, double seconds, const IsProcessRunning& is_running) {
    if (pid <= 0 || seconds <= 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!is_running(pid)) throw HealthCheckFailed("new version exited after acknowledging health");
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// The process id an acknowledgement names, or 0.
int acknowledged_pid(const HealthAck& ack) {
    return ack.pid && *ack.pid > 0 && *ack.pid <= INT32_MAX ? static_cast<int>(*ack.pid) : 0;
}

bool finished(UpdatePhase phase) { return phase == UpdatePhase::COMPLETE || phase == UpdatePhase::FAILED; }

void persist_failed(UpdateTransaction& t, const std::string& error) {
    t.error = error;
    persist_phase(t, UpdatePhase::FAILED);
}

// The last write of a failed run: its own failure is only logged, the run's
// failure is the one that counts.
void persist_failed_quietly(UpdateTransaction& t, const std::string& error) {
    if (finished(t.phase)) return;
    try {
        persist_failed(t, error);
    } catch (const std::exception& failure) {
        log_warning("could not record the failed update in " + t.state_file.string() + ": " + failure.what());
    }
}

bool recoverable(UpdatePhase phase, bool backup_exists) {
    switch (phase) {
        case UpdatePhase::BACKING_UP:
        case UpdatePhase::REPLACING:
        case UpdatePhase::STARTING:
        case UpdatePhase::HEALTH_WAIT:
        case UpdatePhase::ROLLING_BACK:
            return true;
        case UpdatePhase::FAILED:
            return backup_exists;
        default:
            return false;
    }
}

void launch_old_version(const UpdateTransaction& t, const LaunchOld& launch_old) {
    launch_old(t.installed_exe);
    reach_boundary("old-launched");
}

// The launch or health wait failed: stop the new process, roll back, and throw
// the kind that says what happened.
[[noreturn]] void abandon_new_version(UpdateTransaction& t, int pid, const std::exception& failure,
                                      const LaunchOld& launch_old, const TerminateProcess& terminate,
                                      const IsProcessRunning& is_running) {
    t.error = failure.what();
    std::optional<std::string> termination_error;
    if (pid > 0) {
        try {
            terminate(pid);
        } catch (const std::exception& error) {
            termination_error = error.what();
        }
        if (!poll_until_gone(pid, t.process_exit_timeout, is_running)) {
            // The backup stays: the next run's recovery restores it once the process is gone.
            std::string detail = *t.error + "; new process " + std::to_string(pid) + " did not exit before rollback";
            if (termination_error) detail += "; termination failed: " + *termination_error;
            persist_failed(t, detail);
            throw ReplacementFailed(detail);
        }
        if (termination_error) *t.error += "; failed to terminate new process: " + *termination_error;
    }
    rollback(t, launch_old);
    if (termination_error) throw ReplacementFailed("failed to terminate new process: " + *termination_error);
    if (auto health = dynamic_cast<const HealthCheckFailed*>(&failure)) throw *health;
    throw ReplacementFailed(std::string("new executable failed to launch: ") + failure.what());
}

void start_new_version(UpdateTransaction& t, const LaunchNew& launch_new, const LaunchOld& launch_old,
                       const TerminateProcess& terminate, const IsProcessRunning& is_running) {
    persist_phase(t, UpdatePhase::STARTING);
    remove_quietly(t.health_file);
    int pid = 0;  // none until launch_new answers one
    try {
        pid = launch_new(t.installed_exe, t.update_id, t.version, t.health_file).value_or(0);
        reach_boundary("launched");
        persist_phase(t, UpdatePhase::HEALTH_WAIT);
        const HealthAck ack = wait_for_health(t.health_file, t.update_id, t.version, t.health_timeout);
        watch_settled(pid > 0 ? pid : acknowledged_pid(ack), t.settle_timeout, is_running);
        reach_boundary("acknowledged");
    } catch (const std::exception& failure) {
        abandon_new_version(t, pid, failure, launch_old, terminate, is_running);
    }
    remove_backup_quietly(t);
    reach_boundary("backup-removed");
    persist_phase(t, UpdatePhase::COMPLETE);
}

void run_locked(UpdateTransaction& t, const LaunchNew& launch_new, const LaunchOld& launch_old,
                const TerminateProcess& terminate_process, const IsProcessRunning& is_process_running) {
    remove_stale_staging(t);
    // The application must be gone before the old version may be started again
    // by a recovery: while it runs, its single-instance lock would turn that away.
    if (t.parent_pid && !wait_for_parent_exit(*t.parent_pid, t.parent_timeout, is_process_running))
        throw ReplacementFailed("parent process " + std::to_string(*t.parent_pid) + " did not exit");
    TerminateProcess terminate = terminate_process ? terminate_process : platform::terminate_process_group;
    IsProcessRunning is_running = is_process_running ? is_process_running : platform::is_process_running;
    if (recover_interrupted(t, RecoveryLaunches{launch_new, launch_old, terminate, is_running})) {
        if (t.phase == UpdatePhase::COMPLETE)
            throw ReplacementFailed("an interrupted update was completed; retry the update");
        throw ReplacementFailed("an interrupted update was recovered; retry the update");
    }
    replace_installed(t);
    start_new_version(t, launch_new, launch_old, terminate, is_running);
}

}  // namespace

void run_replacement(UpdateTransaction& t, const LaunchNew& launch_new, const LaunchOld& launch_old,
                     const TerminateProcess& terminate_process, const IsProcessRunning& is_process_running) {
    InstallationLock lock(t.installed_exe);
    try {
        run_locked(t, launch_new, launch_old, terminate_process, is_process_running);
    } catch (const UpdateError& error) {
        persist_failed_quietly(t, error.what());
        throw;
    } catch (const std::exception& error) {
        persist_failed_quietly(t, error.what());
        throw ReplacementFailed(error.what());
    }
}

void rollback(UpdateTransaction& t, const LaunchOld& launch_old) {
    persist_phase(t, UpdatePhase::ROLLING_BACK);
    if (!name_exists(t.backup)) {
        persist_failed(t, "rollback backup is missing");
        throw ReplacementFailed("rollback backup is missing");
    }
    try {
        restore_backup(t);
        reach_boundary("restored");
        launch_old_version(t, launch_old);
    } catch (const std::exception& error) {
        std::string detail = std::string("rollback failed: ") + error.what();
        persist_failed(t, detail);
        throw ReplacementFailed(detail);
    }
    persist_phase(t, UpdatePhase::FAILED);
}

namespace {

std::string lower_hex(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    return text;
}

// Whether the interrupted run had put its new version in place.
bool new_version_in_place(const StoredTransaction& stored, const UpdateTransaction& t) {
    const bool after_swap = stored.phase == UpdatePhase::REPLACING || stored.phase == UpdatePhase::STARTING ||
                            stored.phase == UpdatePhase::HEALTH_WAIT;
    if (!after_swap || !stored.expected_candidate_sha256 || stored.update_id.empty() || stored.version.empty())
        return false;
    std::error_code error;
    if (!fs::is_regular_file(t.installed_exe, error)) return false;
    try {
        return sha256_file(t.installed_exe) == lower_hex(*stored.expected_candidate_sha256);
    } catch (const std::exception& failure) {
        log_warning(std::string("cannot read the installed executable: ") + failure.what());
        return false;
    }
}

// The health check of the interrupted run, done again: the process that
// acknowledged may still run; otherwise the installed new version is started.
// Answers "" when healthy, else the reason (a started process is stopped).
std::string check_interrupted_version(const UpdateTransaction& t, const StoredTransaction& stored,
                                      const RecoveryLaunches& launches) {
    const fs::path health = stored.health_file.empty() ? t.health_file : stored.health_file;
    int pid = 0;
    try {
        std::optional<HealthAck> ack = read_health_ack(health, stored.update_id, stored.version);
        if (ack && acknowledged_pid(*ack) > 0 && launches.is_process_running(acknowledged_pid(*ack))) {
            pid = acknowledged_pid(*ack);
        } else {
            remove_quietly(health);
            pid = launches.launch_new(t.installed_exe, stored.update_id, stored.version, health).value_or(0);
            reach_boundary("launched");
            ack = wait_for_health(health, stored.update_id, stored.version, t.health_timeout);
        }
        watch_settled(pid > 0 ? pid : acknowledged_pid(*ack), t.settle_timeout, launches.is_process_running);
        return "";
    } catch (const std::exception& failure) {
        if (pid > 0) {
            try {
                launches.terminate_process(pid);
            } catch (const std::exception& error) {
                log_warning("could not stop the unhealthy new version: " + std::string(error.what()));
            }
            poll_until_gone(pid, t.process_exit_timeout, launches.is_process_running);
        }
        return failure.what();
    }
}

}  // namespace

bool recover_interrupted(UpdateTransaction& t, const LaunchOld& launch_old) {
    return recover_interrupted(t, RecoveryLaunches{{}, launch_old, {}, {}});
}

bool recover_interrupted(UpdateTransaction& t, const RecoveryLaunches& given) {
    if (!name_exists(t.state_file)) return false;
    const StoredTransaction stored = read_stored_transaction(t.state_file);
    bool has_backup = name_exists(t.backup);
    if (!recoverable(stored.phase, has_backup)) return false;
    const LaunchOld& launch_old = given.launch_old;
    std::string error = "interrupted update recovered from phase " + std::string(phase_text(stored.phase));
    if (given.launch_new && new_version_in_place(stored, t)) {
        RecoveryLaunches launches = given;
        if (!launches.terminate_process) launches.terminate_process = platform::terminate_process_group;
        if (!launches.is_process_running) launches.is_process_running = platform::is_process_running;
        const std::string unhealthy = check_interrupted_version(t, stored, launches);
        if (unhealthy.empty()) {
            remove_backup_quietly(t);
            reach_boundary("backup-removed");
            log_info("interrupted update to " + stored.version + " completed from phase " +
                     std::string(phase_text(stored.phase)));
            t.error.reset();
            persist_phase(t, UpdatePhase::COMPLETE);
            return true;
        }
        error += "; the new version failed its health check: " + unhealthy;
    }
    if (has_backup) {
        try {
            restore_backup(t);
            reach_boundary("restored");
            launch_old_version(t, launch_old);
        } catch (const std::exception& failure) {
            persist_failed(t, error + "; recovery failed: " + failure.what());
            throw ReplacementFailed(std::string("interrupted update recovery failed: ") + failure.what());
        }
    } else if (!name_exists(t.installed_exe)) {
        persist_failed(t, error + "; installed executable and backup are missing");
        throw ReplacementFailed("interrupted update cannot be recovered: installed executable and backup are missing");
    } else {
        try {
            launch_old_version(t, launch_old);
        } catch (const std::exception& failure) {
            persist_failed(t, error + "; recovery launch failed: " + failure.what());
            throw ReplacementFailed(std::string("interrupted update recovery launch failed: ") + failure.what());
        }
    }
    persist_failed(t, error);
    return true;
}

bool wait_for_parent_exit(int pid, double timeout_seconds, const IsProcessRunning& is_process_running) {
    if (is_process_running) return poll_until_gone(pid, timeout_seconds, is_process_running);
    return platform::wait_for_process_exit(pid, timeout_seconds);
}

}  // namespace fotaro::updater
