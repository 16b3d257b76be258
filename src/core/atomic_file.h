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

// Throws std::runtime_error (or what `check` throws) when the file cannot be
// written; the target then keeps its old content and the temporary file is removed.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read,
                       const TempFileCheck& check = {});

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace fotaro
