#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
                                            const std::map<std::string, std::string>& env, std::string* error) {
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
    pid_t pid = 0;
    int result = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), envp.data());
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

bool open_in_default_browser(const std::string& address, std::string* error) {
    return spawn_detached({"xdg-open", address}, error);
}

}  // namespace fotaro::platform
