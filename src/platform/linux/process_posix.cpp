#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace fotaro::platform {

namespace {

// The inherited environment with `env` set over it, as NAME=value texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (!env.contains(text.substr(0, text.find('=')))) entries.push_back(std::move(text));
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv, std::string* error) {
    return spawn_watched(argv, {}, error).has_value();
}

std::optional<WatchedProcess> spawn_watched(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env, std::string* error,
                                            const std::optional<std::filesystem::path>& output_file) {
    if (argv.empty()) {
        if (error) *error = "no program given";
        return std::nullopt;
    }
    std::vector<std::string> arg_texts = argv;
    std::vector<char*> args = pointers_to(arg_texts);
    std::vector<std::string> env_texts = environment_with(env);
    std::vector<char*> envp = pointers_to(env_texts);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the child outlives us and ignores our terminal's signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_file) {
        const std::string log = output_file->string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Descriptors the program has no business with (sockets, files we hold
    // open without O_CLOEXEC) are never handed on.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int result = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        if (error) *error = argv[0] + ": " + std::strerror(result);
        return std::nullopt;
    }
    // Reap it in the background so it never lingers as a zombie.
    auto exited = std::make_shared<std::atomic<bool>>(false);
    std::thread([pid, exited] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        exited->store(true);
    }).detach();
    return WatchedProcess{pid, exited};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
        // A session of its own makes the child the leader of a new process group,
        // so ending the group ends whatever it started too.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int spawn(const std::vector<std::string>& argv, const std::filesystem::path& working_dir) {
        if (argv.empty() || !std::filesystem::path(argv[0]).is_absolute())
            throw std::runtime_error("program path must be absolute: " + (argv.empty() ? "" : argv[0]));
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int result = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
        if (result != 0) fail("cannot start " + argv[0], result);
        return pid;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

double seconds_left(SteadyClock::time_point deadline) {
    return std::chrono::duration<double>(deadline - SteadyClock::now()).count();
}

// Reads what is available from `fd` into `sink` (up to `limit` bytes kept);
// false at end of stream.
bool drain(int fd, std::string& sink, std::size_t limit) {
    char buffer[65536];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    std::size_t room = limit > sink.size() ? limit - sink.size() : 0;
    sink.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    return true;
}

}  // namespace

int start_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir) {
    SpawnSetup setup;
    return setup.spawn(argv, working_dir);
}

void terminate_process_group(int pid) {
    if (pid <= 0) throw std::runtime_error("invalid process id " + std::to_string(pid));
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) fail("cannot kill process group " + std::to_string(pid), errno);
}

// Whether /proc shows the process as ended but not yet reaped by its parent
// (where the parent, or an init that does not reap, leaves it so).
bool is_zombie(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z';
}

bool is_process_running(int pid) {
    if (pid <= 0) return false;
    int status = 0;
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return false;
    if (reaped == 0) return true;  // our child, still running
    return (::kill(pid, 0) == 0 || errno == EPERM) && !is_zombie(pid);
}

bool wait_for_process_exit(int pid, double timeout_seconds) {
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        if (errno == ESRCH) return true;
        // No pidfd support: a zombie would count as running here.
        while (::kill(pid, 0) == 0 || errno == EPERM) {
            if (seconds_left(deadline) <= 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    // The descriptor turns readable when the process exits, reaped or not.
    pollfd watch{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        int wait_ms = static_cast<int>(std::max(0.0, seconds_left(deadline)) * 1000);
        ready = ::poll(&watch, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    return ready > 0;
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                       double timeout_seconds, std::size_t max_output_bytes) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail("cannot create a pipe", errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int saved = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        fail("cannot create a pipe", saved);
    }
    int pid = -1;
    try {
        SpawnSetup setup;
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
        pid = setup.spawn(argv, working_dir);
    } catch (...) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        throw;
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    ProgramRun run;
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.output, &run.errors};
    int open_streams = 2;
    while (open_streams > 0) {
        double left = seconds_left(deadline);
        if (left <= 0) {
            run.timed_out = true;
            break;
        }
        int ready = ::poll(streams, 2, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (streams[i].fd < 0 || !(streams[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!drain(streams[i].fd, *sinks[i], max_output_bytes)) {
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // A program that closed its streams may still run past the limit.
    while (!run.timed_out) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
            return run;
        }
        if (reaped < 0 && errno != EINTR) return run;
        if (seconds_left(deadline) <= 0)
            run.timed_out = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return run;
}

bool open_in_default_browser(const std::string& address, std::string* error) {
    return spawn_detached({"xdg-open", address}, error);
}

}  // namespace fotaro::platform
