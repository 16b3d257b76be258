#pragma once
// The demo's cloud: the RunningHub simulator in demo mode as a process of its
// own, so that a cloud task outlives the program that created it (a killed
// program finds its paid tasks again on restart, as with the real service).
//
// The cloud records where it listens in demo-cloud.json in the demo's data
// folder. Every demo program holds a shared lock on demo-cloud.lock beside it
// for as long as it lives (demo-cloud.start serialises their starts); the
// cloud ends CLOUD_IDLE after the last holder has gone (however it went), or at
// once when its record is removed or names another process. A record whose
// process is gone is replaced by a new cloud.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fotaro::demo {

// The argument that makes fotaro-demo serve as the cloud (cloud_main).
inline constexpr const char* CLOUD_ARGUMENT = "--demo-cloud";
inline constexpr std::chrono::minutes CLOUD_IDLE{5};

struct CloudRecord {
    int pid = 0;
    int port = 0;
    std::string ca_file;
    std::string workflow_id;
    long long task_ms = 0;
};

std::filesystem::path cloud_record_file(const std::filesystem::path& data_dir);

// The cloud process itself: serves until it is no longer needed, then ends
// with the simulator's folder removed. Gives the exit code.
int cloud_main(const std::filesystem::path& data_dir, std::chrono::milliseconds task_time);

// For a demo program: takes the shared lock (kept until the process ends) and
// gives the live cloud of data_dir, started as a child of its own session from
// program (this executable) when there is none. A live cloud with tasks of
// another length is replaced when may_replace (nothing journaled waits on it)
// and no other demo program uses it; otherwise it is kept as it is. Throws
// std::runtime_error when no cloud answers within 20 s.
CloudRecord attach_cloud(const std::filesystem::path& data_dir, const std::filesystem::path& program,
                         std::chrono::milliseconds task_time, bool may_replace);

// Drops this program's lock; then, when no other demo program holds one, ends
// the cloud of the record if it still runs as one and waits (bounded) until it has gone.
void stop_cloud(const std::filesystem::path& data_dir, const CloudRecord& cloud);

}  // namespace fotaro::demo
