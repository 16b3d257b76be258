#include "support/fotaro_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fotaro::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

FotaroProcess::FotaroProcess(FotaroOptions options) {
    output_file_ = options.home / ("fotaro-output-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::map<std::string, std::string> env = {
        {"HOME", options.home.string()},
        {"XDG_RUNTIME_DIR", options.runtime_dir.string()},
        {"LANG", "C.UTF-8"},
        {"PATH", (options.extra_path ? options.extra_path->string() + ":" : std::string()) + "/usr/bin:/bin"},
    };
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = {options.binary.string()};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("cannot start " + options.binary.string());
}

FotaroProcess::~FotaroProcess() { terminate(); }

void FotaroProcess::terminate() {
    if (exit_code_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_for_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(5s);
    }
}

std::string FotaroProcess::output() const {
    std::ifstream in(output_file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool FotaroProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return output().find(text) != std::string::npos;
}

std::optional<int> FotaroProcess::wait_for_port(std::chrono::milliseconds timeout) {
    static const std::regex line("backend starting host=127\\.0\\.0\\.1 port=(\\d+) pid=");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        std::string text = output();
        if (std::regex_search(text, match, line)) {
            // The line comes before the service binds: wait until it answers.
            int port = std::stoi(match[1].str());
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(1, 0);
            if (client.Get("/api/health")) return port;
        }
        if (wait_for_exit(0ms)) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::optional<int> FotaroProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::vector<StartedService> started_services(const FotaroProcess& app) {
    static const std::regex line(
        R"(backend starting host=127\.0\.0\.1 port=(\d+) pid=(\d+)(?: url=http://127\.0\.0\.1:\d+/\?token=([0-9a-f]+))?)");
    const std::string output = app.output();
    std::vector<StartedService> found;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        found.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), (*it)[3].str()});
    return found;
}

std::string FotaroProcess::token() const {
    std::vector<StartedService> started = started_services(*this);
    return started.empty() ? "" : started.back().token;
}

void send_service_token(httplib::Client& client, const std::string& token) {
    client.set_default_headers({{"X-Fotaro-Token", token}});
}

std::optional<StartedService> wait_for_started_service(const FotaroProcess& app, std::size_t n,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const std::vector<StartedService> started = started_services(app);
        if (n >= 1 && started.size() >= n) {
            httplib::Client client("127.0.0.1", started[n - 1].port);
            client.set_connection_timeout(1, 0);
            if (client.Get("/api/health")) return started[n - 1];
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::vector<int> processes_running_from(const fs::path& folder) {
    const std::string prefix = fs::weakly_canonical(folder).string() + "/";
    std::vector<int> pids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && exe.string().starts_with(prefix)) pids.push_back(std::stoi(name));
    }
    return pids;
}

void kill_processes_running_from(const std::vector<fs::path>& folders) {
    auto running = [&folders] {
        std::vector<int> pids;
        for (const fs::path& folder : folders) {
            const std::vector<int> found = processes_running_from(folder);
            pids.insert(pids.end(), found.begin(), found.end());
        }
        return pids;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::vector<int> pids = running(); !pids.empty() && std::chrono::steady_clock::now() < deadline;
         pids = running()) {
        for (int pid : pids) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
}

fs::path make_recording_command(const fs::path& folder, const std::string& name, const fs::path& record_file) {
    fs::create_directories(folder);
    fs::path script = folder / name;
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record_file.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return folder;
}

}  // namespace fotaro::testing
