/*
 * Walks /proc once and lists the running programs with pid, short name and executable path.
 * Directory names are filtered first, then two entries are read below each remaining folder. What
 * cannot be read there comes back as an empty string instead of an error.
 */
#include "platform/process_list.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

namespace fotaro::platform {
namespace {

namespace fs = std::filesystem;

// Processes live in /proc/<pid>: only all-digit names are processes.
bool is_pid_name(const std::string& name) {
    if (name.empty() || name.size() > 10) return false;
    for (unsigned char c : name) {
        if (!std::isdigit(c)) return false;
    }
    return true;
}

std::string read_name(const fs::path& dir) {
    std::ifstream in(dir / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string read_executable(const fs::path& dir) {
    std::error_code error;
    fs::path target = fs::read_symlink(dir / "exe", error);
    // A link that cannot be read gives an empty path, and the program is still listed.
    return error ? "" : target.string();
}

}  // namespace

std::vector<RunningProgram> list_running_programs(std::chrono::milliseconds time_limit) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::vector<RunningProgram> programs;
    std::error_code error;
    fs::directory_iterator entries("/proc", error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        // Tested before each entry, so running out of time returns the part gathered so far, and a
        // negative limit returns an empty list.
        if (std::chrono::steady_clock::now() > deadline) break;
        const std::string pid_text = entries->path().filename().string();
        if (!is_pid_name(pid_text)) continue;
        // A process that ended meanwhile leaves no name: skip it.
        std::string name = read_name(entries->path());
        if (name.empty()) continue;
        programs.push_back({std::stoi(pid_text), std::move(name), read_executable(entries->path())});
    }
    return programs;
}

}  // namespace fotaro::platform
