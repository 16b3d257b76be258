#pragma once
// One interactive instance per user: an exclusive lock file in the runtime
// folder marks the running instance, and a local socket beside it lets a
// second launch ask that instance to bring its windows forward, and hand it
// the photo that launch was given.
#include <cstddef>
#include <functional>
#include <string>

namespace fotaro::platform {

// Longest photo path a later launch hands over.
inline constexpr std::size_t MAX_HANDED_PATH_BYTES = 4096;

// True when this process may go on as the only instance (it now holds the
// lock and listens for requests), or when the check itself failed. False when
// another instance holds the lock. The lock is held until the process ends.
// For each request of a later launch, on a thread of its own: on_present, then
// on_open with the absolute path that launch named, if it named one (either may
// be empty). Requests come only from processes of the same user.
bool claim_single_instance(const std::string& name, std::function<void()> on_present,
                           std::function<void(const std::string& path)> on_open = nullptr);

// Asks the running instance to present its windows and, when opened_path is
// not empty, to open that file. opened_path must be absolute, without line
// breaks and at most MAX_HANDED_PATH_BYTES long, else it is left out. False
// when no instance answered.
bool ask_running_instance_to_present(const std::string& name, const std::string& opened_path = "");

}  // namespace fotaro::platform
