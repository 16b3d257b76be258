#include "update/xdelta_patch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"

extern char** environ;

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MESSAGE_LIMIT = 500;
constexpr std::size_t OUTPUT_LIMIT = 64 * 1024;  // what is kept of each stream

struct Captured {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] (an absolute path) in `folder` with stdin from /dev/null and
// both output streams captured; killed when it outlives `limit`. Throws
// std::runtime_error when it cannot start or runs too long.
Captured run_captured(const std::vector<std::string>& argv, const fs::path& folder, std::chrono::milliseconds limit) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    const int started = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Captured captured;
    if (started != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error(std::strerror(started));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&captured.out, &captured.err};
    int open_streams = 2;
    bool timed_out = false;
    while (open_streams > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (::poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(streams[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer,
                                 std::min<std::size_t>(count, OUTPUT_LIMIT - std::min(OUTPUT_LIMIT, sinks[i]->size())));
            } else if (count == 0 || errno != EINTR) {
                ::close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) ::close(stream.fd);
    }
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) throw std::runtime_error("timed out after " + std::to_string(limit.count() / 1000) + " seconds");
    captured.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return captured;
}

std::string failure_text(const Captured& captured) {
    std::string text(trim_white_space(captured.err));
    if (text.empty()) text = trim_white_space(captured.out);
    if (text.empty()) text = "xdelta3 failed";
    return text.substr(0, MESSAGE_LIMIT);
}

}  // namespace

void apply_xdelta_patch(const fs::path& base, const fs::path& patch, const fs::path& output,
                        const std::optional<fs::path>& executable, std::chrono::milliseconds time_limit) {
    const fs::path runner = executable.value_or(DEFAULT_XDELTA3);
    std::error_code error;
    if (!fs::is_regular_file(runner, error)) {
        throw XdeltaApplyError(executable ? "xdelta3 executable is missing: " + runner.string()
                                          : "bundled xdelta3 executable is missing: " + runner.string());
    }
    const fs::path folder = fs::absolute(output).parent_path();
    fs::create_directories(folder);
    Captured captured;
    try {
        captured = run_captured({runner.string(), "-d", "-f", "-s", fs::absolute(base).string(),
                                 fs::absolute(patch).string(), fs::absolute(output).string()},
                                folder, time_limit);
    } catch (const std::runtime_error& failure) {
        throw XdeltaApplyError(std::string("xdelta3 could not run: ") + failure.what());
    }
    if (captured.exit_status != 0) throw XdeltaApplyError(failure_text(captured));
    if (!fs::is_regular_file(output, error)) throw XdeltaApplyError("xdelta3 completed without creating the candidate");
}

}  // namespace fotaro::update
