#pragma once
// Test helper: copies of the stand-in application (see tools/updater/test_program.cpp)
// and the record of its launches.
#include "platform/process.h"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fotaro::updater::testing {

// Copies the stand-in to `to` with its behaviour marker and a tag that makes
// the copy's bytes (and digest) its own; the copy is executable.
inline void make_test_program(const std::filesystem::path& to, const std::string& mode, const std::string& tag) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(UPDATER_TEST_PROGRAM, to, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(to, std::ios::app | std::ios::binary) << "\nFOTARO-TEST-MODE:" << mode << "\nbuild:" << tag << "\n";
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool is_executable(const std::filesystem::path& path) {
    return (std::filesystem::status(path).permissions() & std::filesystem::perms::owner_exec) !=
           std::filesystem::perms::none;
}

// The launches the stand-in recorded in FOTARO_TEST_LAUNCH_LOG, oldest first.
inline std::vector<nlohmann::json> launches(const std::filesystem::path& log) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Ends every recorded launch (each leads a process group of its own) and reaps
// those that are our children.
inline void end_launches(const std::filesystem::path& log) {
    for (const nlohmann::json& launch : launches(log)) {
        int pid = launch["pid"].get<int>();
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, WNOHANG);
    }
}

}  // namespace fotaro::updater::testing
