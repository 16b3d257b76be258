#pragma once
// Starting, probing and ending other programs.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::platform {

// Starts argv[0] (looked up on PATH) with the arguments, detached in a session
// of its own, without a shell. Returns false (with the reason in *error) when
// it could not be started. Never waits for it.
bool spawn_detached(const std::vector<std::string>& argv, std::string* error = nullptr);

// A program started by spawn_watched. The reaping thread sets `exited` once the
// program has ended, so a pid the system hands out again later never counts
// as this program.
struct WatchedProcess {
    int pid = 0;
    std::shared_ptr<const std::atomic<bool>> exited;
};

// As spawn_detached, with `env` set in the program's environment (over the
// inherited values), and a handle to watch it by. The program gets no
// descriptor of ours but standard input, output and error; with output_file,
// its standard input is /dev/null and its output and error are appended to
// that file (created 0600 when missing) instead of ours. None (with the reason
// in *error) when it could not be started.
std::optional<WatchedProcess> spawn_watched(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env = {},
                                            std::string* error = nullptr,
                                            const std::optional<std::filesystem::path>& output_file = std::nullopt);

// Hands an address to the desktop's default browser (xdg-open).
bool open_in_default_browser(const std::string& address, std::string* error = nullptr);

// Starts the program at the absolute path argv[0] in a session (and process
// group) of its own, in `working_dir`, without a shell and with no descriptor
// but standard input, output and error. The child is not reaped in the
// background: is_process_running reaps it once it has ended. Throws
// std::runtime_error with the reason when it cannot be started.
int start_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir);

// Kills the process group that start_process made for `pid` (SIGKILL). A group
// that is already gone counts as ended. Throws std::runtime_error otherwise.
void terminate_process_group(int pid);

// Whether a process with this id still runs. An ended child of ours is reaped
// first, and no zombie counts; a process we may not signal counts as running.
bool is_process_running(int pid);

// Waits until the process ends, even when it stays unreaped (a zombie), for at
// most `timeout_seconds`; true when it ended in time. Never reaps it.
bool wait_for_process_exit(int pid, double timeout_seconds);

// What a program run to its end printed and how it ended.
struct ProgramRun {
    bool timed_out = false;  // killed at the time limit
    int exit_code = -1;      // the exit status, or -1 when it did not exit normally
    std::string output;      // standard output
    std::string errors;      // standard error
};

// Runs the program at the absolute path argv[0] to its end (as start_process,
// with standard input from /dev/null), collecting what it prints, up to
// `max_output_bytes` of each stream. At the time limit its process group is
// killed and the run answers timed_out. Throws std::runtime_error when it
// cannot be started.
ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                       double timeout_seconds, std::size_t max_output_bytes = 1 << 20);

}  // namespace fotaro::platform
