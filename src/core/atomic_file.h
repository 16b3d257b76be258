#pragma once
// Crash-safe file replacement: a temporary file in the same folder, written,
// flushed and forced to disk, renamed over the target, then the folder synced.
// A write killed half-way leaves its temporary file behind;
// remove_stale_temp_files takes those away later.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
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

// A fresh name for a temporary file that is to replace target: ".<name>.<12 hex digits>.tmp" beside it.
std::filesystem::path temp_file_for(const std::filesystem::path& target);
// Whether a file name has the form temp_file_for gives.
bool is_temp_file_name(std::string_view name);

// Removes the regular files directly in dir whose names have the temporary
// form and that were last changed before `before`: the leftovers of writes that
// were killed. Links are never followed nor removed, other files never touched.
// Gives how many went; a folder or file that cannot be read or removed is skipped.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point before);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// A file that holds more than its reader accepts.
class FileTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a regular file of at most max_bytes. The size is checked before
// reading and again while reading (a file that grows meanwhile), so never more
// than max_bytes + 1 bytes are read. Throws FileTooLarge past the bound, and
// std::system_error with the reason's errno when the file cannot be opened or
// read (ENOENT when it is missing) or is not a regular file (EISDIR for a
// folder, EINVAL for anything else); never blocks on a pipe or device.
std::string read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace fotaro
