#pragma once
// Benchmarks' RunningHub simulator in a child process, so that the measured
// process holds only the program's side; and the process's memory figures.
#include "runninghub_sim.h"

#include <sys/types.h>

#include <functional>
#include <string>

namespace fotaro::bench {

struct SimulatorChild {
    pid_t pid = 0;  // 0 in the child itself, after the simulator ended
    int port = 0;
    std::string ca_file;
};

// Forks; the child builds a simulator, lets `setup` add accounts or images,
// reports its port and CA file through a pipe and serves until SIGTERM, then
// returns {0, 0, ""} (the caller exits). Throws std::runtime_error when the
// simulator does not start.
SimulatorChild start_simulator_child(const std::function<void(runninghub_sim::Simulator&)>& setup);

// Points this process's outbound requests and deployment settings at the
// child's simulator: its host names resolve to 127.0.0.1, only loopback may
// be reached, and only its CA is trusted.
void point_at_simulator(const SimulatorChild& child);

// A line "Name: <n> kB" of /proc/self/status ("VmRSS", "VmHWM"), in bytes; -1
// when it is missing.
long long status_bytes(const std::string& name);

}  // namespace fotaro::bench
