#pragma once
// Starting other programs.
#include <atomic>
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
// inherited values), and a handle to watch it by. None (with the reason in
// *error) when it could not be started.
std::optional<WatchedProcess> spawn_watched(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env = {},
                                            std::string* error = nullptr);

// Hands an address to the desktop's default browser (xdg-open).
bool open_in_default_browser(const std::string& address, std::string* error = nullptr);

}  // namespace fotaro::platform
