#pragma once
// Crash-safe file replacement: a temporary file in the same folder, written,
// flushed and forced to disk, renamed over the target, then the folder synced.
#include <filesystem>
#include <functional>
#include <string_view>

namespace fotaro {

// Looks at the written temporary file before it replaces the target; throwing
// stops the replace.
using TempFileCheck = std::function<void(const std::filesystem::path& temp)>;

// The new file gets exactly `mode`, whatever the umask: by default it is
// private to the user (0600), as everything the program keeps for the user.
// Throws std::runtime_error naming the step and the reason (or what `check`
// throws); the old file then stays as it was and no temporary file is left behind.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write,
                       const TempFileCheck& check = {});

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace fotaro
