#include "simulator_child.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace fotaro::bench {

SimulatorChild start_simulator_child(const std::function<void(runninghub_sim::Simulator&)>& setup) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        sigset_t end;
        sigemptyset(&end);
        sigaddset(&end, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &end, nullptr);  // the server threads inherit the mask
        runninghub_sim::Simulator simulator;
        setup(simulator);
        const std::string line = std::to_string(simulator.port()) + " " + simulator.ca_file().string() + "\n";
        if (write(pipe_fds[1], line.data(), line.size()) < 0) _exit(1);
        close(pipe_fds[1]);
        int signal = 0;
        sigwait(&end, &signal);  // until the parent ends it; then the simulator cleans up
        return {};
    }
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_fds[0]);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) throw std::runtime_error("the simulator did not start");
    return {pid, std::stoi(line.substr(0, space)), line.substr(space + 1)};
}

long long status_bytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

}  // namespace fotaro::bench
