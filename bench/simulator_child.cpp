#include "simulator_child.h"

#include "core/deployment.h"
#include "core/ip_address.h"
#include "core/outbound_policy.h"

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

void point_at_simulator(const SimulatorChild& child) {
    namespace sim = runninghub_sim;
    OutboundPolicy policy;
    policy.resolve = [](const std::string& host, int) {
        return host == sim::API_HOST || host == sim::IMAGE_HOST ? std::vector<IpAddress>{*parse_ip_address("127.0.0.1")}
                                                                : std::vector<IpAddress>{};
    };
    policy.is_allowed_address = [](const IpAddress& address) { return address.bytes[0] == 127; };
    policy.ca_file = child.ca_file;
    set_outbound_policy_for_tests(policy);
    DeploymentSettings settings = deployment_settings();
    settings.runninghub_base_url = "https://" + std::string(sim::API_HOST) + ":" + std::to_string(child.port);
    settings.workflow_id = sim::DEFAULT_WORKFLOW_ID;
    set_deployment_settings_for_tests(settings);
}

long long status_bytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

}  // namespace fotaro::bench
