#pragma once
// The file-system steps of a replacement, each forced to disk before it returns,
// so that a crash right after one finds it done. All throw std::runtime_error
// naming the step, the path and the reason.
#include <filesystem>

namespace fotaro::updater {

// Copies `from` to a new file `to` (replacing one that exists), forces it to disk
// and gives it `from`'s permission bits and timestamps.
void copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to` a second name of `from` (a hard link), or where links are refused a
// synced copy; the folder is synced either way.
void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames in one step (replacing `to`) and syncs the folder.
void rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether both names lead to the same file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether anything (even a dangling link) has this name.
bool name_exists(const std::filesystem::path& path);

// Whether both paths lie on the same file system.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes a file, ignoring every failure.
void remove_quietly(const std::filesystem::path& path);

}  // namespace fotaro::updater
