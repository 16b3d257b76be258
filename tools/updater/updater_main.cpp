// The updater: `updater --job <absolute path of job.json>`. Started by the
// application, which then exits; swaps the installed executable for the
// prepared candidate and starts the new version (or the old one again).
//
// Exit status: 0 the update is complete, 2 the command line or job was refused
// (nothing changed), 3 the replacement failed, 4 the new version did not report
// healthy (the old one was restored), 5 no candidate could be made, 6 another
// update failure, 1 anything else.
#include "core/clock.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "update/updater_core/boundary_hook.h"
#include "update/updater_core/transaction_run.h"
#include "update/updater_core/updater_errors.h"
#include "update/updater_core/updater_log.h"
#include "update_job.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace fs = std::filesystem;
using namespace fotaro::updater;

namespace {

enum ExitStatus { COMPLETE = 0, UNEXPECTED = 1, REFUSED = 2, REPLACEMENT = 3, HEALTH = 4, PATCH = 5, UPDATE = 6 };

// Each line goes to updater.log in the run directory and to standard error.
class UpdaterLog {
public:
    void open(const fs::path& file) { file_.open(file, std::ios::app); }
    void line(const std::string& level, const std::string& message) {
        std::string text =
            fotaro::clock::local_time_text(fotaro::clock::now()) + " - updater - " + level + " - " + message + "\n";
        std::cerr << text << std::flush;
        if (file_) file_ << text << std::flush;
    }

private:
    std::ofstream file_;
};

UpdaterLog log_out;

int exit_status_of(const std::exception& error) {
    if (dynamic_cast<const HealthCheckFailed*>(&error)) return HEALTH;
    if (dynamic_cast<const ReplacementFailed*>(&error)) return REPLACEMENT;
    if (dynamic_cast<const PatchFailed*>(&error)) return PATCH;
    if (dynamic_cast<const UpdateError*>(&error)) return UPDATE;
    return UNEXPECTED;
}

bool display_present() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// With nothing of the program running, the user needs to be told.
void tell_user(const std::string& error) {
    if (!display_present()) return;
    std::string message = "更新未能完成，程序没有启动。\n请重新打开 Fotaro。\n\n" + error;
    fotaro::platform::show_error_box("Fotaro 更新", message);
}

// Test build only: time-outs from the environment, and a crash at a named boundary.
#ifdef FOTARO_UPDATER_CRASH_TESTS
void apply_test_settings(UpdateTransaction& t) {
    auto seconds = [](const char* name, double& field) {
        if (const char* value = std::getenv(name)) field = std::atof(value);
    };
    seconds("FOTARO_UPDATER_HEALTH_TIMEOUT", t.health_timeout);
    seconds("FOTARO_UPDATER_PARENT_TIMEOUT", t.parent_timeout);
    seconds("FOTARO_UPDATER_EXIT_TIMEOUT", t.process_exit_timeout);
    seconds("FOTARO_UPDATER_SETTLE_TIMEOUT", t.settle_timeout);
}

// FOTARO_UPDATER_CRASH_AT names a boundary; FOTARO_UPDATER_CRASH_AFTER counts
// boundaries (1: the first one reached).
void crash_if_chosen(std::string_view boundary) {
    static int reached = 0;
    ++reached;
    const char* chosen = std::getenv("FOTARO_UPDATER_CRASH_AT");
    const char* count = std::getenv("FOTARO_UPDATER_CRASH_AFTER");
    if ((chosen && boundary == chosen) || (count && std::atoi(count) == reached)) std::raise(SIGKILL);
}
#else
void apply_test_settings(UpdateTransaction&) {}
void crash_if_chosen(std::string_view) {}
#endif

void on_boundary(std::string_view boundary) {
    if (boundary.starts_with("persisted:")) log_out.line("INFO", "phase " + std::string(boundary.substr(10)));
    crash_if_chosen(boundary);
}

int usage(const std::string& problem) {
    log_out.line("ERROR", problem + " (usage: updater --job <absolute path of job.json>)");
    return REFUSED;
}

int run(const UpdateJob& job) {
    UpdateTransaction transaction = transaction_for(job);
    apply_test_settings(transaction);
    bool started_something = false;
    LaunchNew launch_new = [&](const fs::path& exe, const std::string& id, const std::string& version,
                               const fs::path& health_file) -> std::optional<int> {
        int pid = fotaro::platform::start_process(
            {exe.string(), "--post-update", id, "--expected-version", version, "--health-file", health_file.string()},
            exe.parent_path());
        log_out.line("INFO", "started new version as process " + std::to_string(pid));
        return pid;
    };
    LaunchOld launch_old = [&](const fs::path& exe) {
        int pid = fotaro::platform::start_process({exe.string(), "--rollback-notice"}, exe.parent_path());
        started_something = true;
        log_out.line("INFO", "started the previous version as process " + std::to_string(pid));
    };
    set_boundary_hook(on_boundary);
    set_log_sink([](std::string_view level, std::string_view message) {
        log_out.line(std::string(level), std::string(message));
    });
    try {
        run_replacement(transaction, launch_new, launch_old);
        log_out.line("INFO", "update " + job.update_id + " to version " + job.version + " complete");
        return COMPLETE;
    } catch (const std::exception& error) {
        log_out.line("ERROR", std::string("update failed: ") + error.what());
        if (!started_something) tell_user(error.what());
        return exit_status_of(error);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--job") return usage("expected exactly the option --job");
    fs::path job_file = argv[2];
    if (!job_file.is_absolute()) return usage("the job path must be absolute: " + job_file.string());
    UpdateJob job;
    try {
        job = read_job(job_file);
    } catch (const JobRefused& refused) {
        log_out.line("ERROR", std::string("job refused: ") + refused.what());
        return REFUSED;
    }
    log_out.open(job.temp_dir / "updater.log");
    log_out.line("INFO", "update " + job.update_id + " of " + job.installed_exe.string() + " to version " +
                             job.version + " (waiting for process " + std::to_string(job.parent_pid) + ")");
    try {
        return run(job);
    } catch (const std::exception& error) {
        log_out.line("ERROR", std::string("update failed: ") + error.what());
        return UNEXPECTED;
    }
}
