#pragma once
// Runs the built fotaro program as a user would: its own HOME, runtime folder
// and environment, output captured to a file, ended when the object goes.
#include "support/temp_dir.h"  // read_text, write_bytes

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::testing {

struct FotaroOptions {
    std::filesystem::path home;
    std::filesystem::path runtime_dir;
    std::vector<std::string> args;
    // Added to a clean environment (PATH, HOME, XDG_RUNTIME_DIR, LANG).
    std::map<std::string, std::string> env;
    // Put first on PATH, e.g. for a recording xdg-open.
    std::optional<std::filesystem::path> extra_path;
    std::filesystem::path binary = FOTARO_BINARY;
};

class FotaroProcess {
public:
    explicit FotaroProcess(FotaroOptions options);
    ~FotaroProcess();
    FotaroProcess(const FotaroProcess&) = delete;
    FotaroProcess& operator=(const FotaroProcess&) = delete;

    // The port from the "backend starting" log line, once the service answers
    // there; none if that did not happen in time.
    std::optional<int> wait_for_port(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The exit code, or none while it still runs after the timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // Waits until the output holds text.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string output() const;
    // The service token of the last "backend starting" line, or "".
    std::string token() const;
    int pid() const { return pid_; }
    void terminate();

private:
    std::filesystem::path output_file_;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

// A service the program (or a program it started with the same output) logged
// as starting: the port and process id of its "backend starting" line.
struct StartedService {
    int port = 0;
    int pid = 0;
    std::string token;  // what its /api/ routes want in the X-Fotaro-Token header
};
// Every "backend starting" line of the output so far, in order.
std::vector<StartedService> started_services(const FotaroProcess& app);
// The n-th (from 1) "backend starting" line of the output, once that service
// answers (the line comes before it binds); none if that did not happen in time.
std::optional<StartedService> wait_for_started_service(const FotaroProcess& app, std::size_t n,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Every later request of client carries the service token.
void send_service_token(httplib::Client& client, const std::string& token);

// The processes whose executable lies below `folder`, found through /proc.
std::vector<int> processes_running_from(const std::filesystem::path& folder);
// Kills every process running from one of the folders, by pid, and waits until
// they are gone: for programs started by programs under test.
void kill_processes_running_from(const std::vector<std::filesystem::path>& folders);

// A script named name on a fresh folder that appends its arguments to record_file.
std::filesystem::path make_recording_command(const std::filesystem::path& folder, const std::string& name,
                                             const std::filesystem::path& record_file);

}  // namespace fotaro::testing
