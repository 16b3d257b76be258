#pragma once
// The process entry: single instance, splash, port, service and clean-up
// threads, the readiness wait, then the main window (or browser mode).
#include "core/storage.h"
#include "update/post_update.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fotaro {

inline constexpr int PREFERRED_PORT = 5199;
inline constexpr const char* BIND_ADDRESS = "127.0.0.1";
inline constexpr const char* SINGLE_INSTANCE_NAME = "FotaroDesk_SingleInstance";
inline constexpr double READINESS_TIMEOUT_SECONDS = 20.0;

// The internal arguments the updater passes; anything else is ignored.
using UpdateArguments = update::InternalUpdateArgs;
UpdateArguments parse_update_arguments(const std::vector<std::string>& args);

// True when start-up may go on: no other instance, or the check failed.
bool ensure_single_instance();
// What the running instance does when a later launch asks: brings the start-up
// error box and the windows forward, or opens the interface in the default
// browser again when it runs in browser mode. Any thread.
void present_running_instance();
// Asks the running instance to front its windows and, when opened_path (an
// absolute path) is not empty, to open that photo; never fails.
void focus_existing_window(const std::string& opened_path = "");

// The preferred port when nothing holds it, else one the system assigns.
int pick_port(int preferred = PREFERRED_PORT);

// True once http://127.0.0.1:<port>/api/health answers below 500.
bool wait_backend_ready(int port, double timeout_seconds = READINESS_TIMEOUT_SECONDS);

std::string startup_error_message(int port);
// The text of the error box when a folder of the program's own cannot be made:
// the folder and the reason.
std::string folder_failure_message(const FolderUnavailable& error);
// Logs the failure and shows the blocking error box (standard error without a display).
void show_startup_error(int port);

// The whole start-up; returns the process exit code.
int run_main(const std::vector<std::string>& args);

// What may differ between the program and its test entries.
struct ProgramStart {
    // Whether a waiting updater is told that this version started, once its
    // service answers /api/health.
    bool acknowledge_update = true;
    // Runs before the service module is set up.
    std::function<void()> before_start;
};

// The process from main's arguments to its end: the acknowledgement, the
// service module, then run_main. Ends the process without static destructors,
// since request and worker threads may still be running.
[[noreturn]] void run_program(int argc, char** argv, const ProgramStart& start = {});

}  // namespace fotaro
