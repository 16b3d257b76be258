// A stand-in for the application in updater tests. Its behaviour comes from a
// marker appended to its own file ("\nFOTARO-TEST-MODE:<mode>\n"), so an "old"
// and a "new" copy differ in content and digest:
//   ack                 acknowledge correctly (and without --post-update just run)
//   silent              never acknowledge
//   ack-other-id        acknowledge with another update_id
//   ack-long-version    acknowledge with the expected version plus ".0"
//   ack-healthy-1       acknowledge with "healthy": 1
//   ack-array           write a JSON array
//   ack-garbage         write text that is not JSON
//   ack-exit            acknowledge correctly, then exit with status 1
//   exit                exit at once
// Every launch appends one JSON line (pid, mode, arguments) to the file named by
// FOTARO_TEST_LAUNCH_LOG. Unless told to exit it stays up for 60 seconds, like
// a running application; tests end what they start.
#include "update/updater_core/handover_files.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using fotaro::updater::HealthAck;

namespace {

const std::string MARKER = "\nFOTARO-TEST-MODE:";

std::string own_mode() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    std::size_t at = bytes.rfind(MARKER);
    if (at == std::string::npos) return "ack";
    std::size_t start = at + MARKER.size();
    return bytes.substr(start, bytes.find('\n', start) - start);
}

void record_launch(const std::string& mode, int argc, char** argv) {
    const char* log = std::getenv("FOTARO_TEST_LAUNCH_LOG");
    if (!log) return;
    nlohmann::json line = {{"pid", ::getpid()},
                           {"mode", mode},
                           {"cwd", fs::current_path().string()},
                           {"args", std::vector<std::string>(argv + 1, argv + argc)}};
    std::ofstream(log, std::ios::app) << line.dump() << "\n" << std::flush;
}

std::string health_text(const std::string& mode, const std::map<std::string, std::string>& options) {
    nlohmann::json record = HealthAck{true, ::getpid(), options.at("--post-update"), options.at("--expected-version")};
    if (mode == "ack-other-id") record["update_id"] = "ffffffffffffffffffffffffffffffff";
    if (mode == "ack-long-version") record["version"] = options.at("--expected-version") + ".0";
    if (mode == "ack-healthy-1") record["healthy"] = 1;
    if (mode == "ack-array") return "[1, 2]";
    if (mode == "ack-garbage") return "not json {";
    return record.dump();
}

void acknowledge(const std::string& mode, const std::map<std::string, std::string>& options) {
    if (mode == "silent" || !options.count("--post-update") || !options.count("--expected-version") ||
        !options.count("--health-file"))
        return;
    fs::path health = options.at("--health-file");
    fs::path temp = health.string() + ".tmp";
    std::ofstream(temp) << health_text(mode, options) << std::flush;
    fs::rename(temp, health);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = own_mode();
    record_launch(mode, argc, argv);
    if (mode == "exit") return 0;
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]).starts_with("--")) options[argv[i]] = argv[i + 1];
    acknowledge(mode, options);
    if (mode == "ack-exit") return 1;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
