#pragma once
// The programs running on this machine, as the system lists them.
#include <chrono>
#include <string>
#include <vector>

namespace fotaro::platform {

struct RunningProgram {
    int pid = 0;
    std::string name;        // the kernel's short name (at most 15 bytes)
    std::string executable;  // the program file, or "" when it cannot be read
};

// Every process the system lists, read within `time_limit`: entries that cannot
// be read are skipped, and what was read by then is given. Empty when the list
// itself cannot be read.
std::vector<RunningProgram> list_running_programs(std::chrono::milliseconds time_limit);

}  // namespace fotaro::platform
