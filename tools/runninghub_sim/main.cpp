// runninghub-sim: the RunningHub simulator as a program, for manual runs and
// the offline demo. Prints where it listens and how to trust it, then serves
// until interrupted. Scenarios (JSON) go to POST /_sim/scenario.
//
//   runninghub-sim [--port N] [--account KEY=COINS]...
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "runninghub_sim.h"

int main(int argc, char** argv) {
    using fotaro::runninghub_sim::Simulator;
    int port = 0;
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        const std::size_t equals = value.find('=');
        if (argument == "--port" && !value.empty()) {
            port = std::stoi(value);
        } else if (argument == "--account" && equals != std::string::npos && equals > 0) {
            accounts.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            std::cerr << "usage: runninghub-sim [--port N] [--account KEY=COINS]...\n";
            return 2;
        }
        ++i;
    }
    // Wait for the end signal in this thread only; the server threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        Simulator simulator(port);
        for (const auto& [key, coins] : accounts) simulator.add_account(key, coins);
        std::cout << "port: " << simulator.port() << "\n";
        std::cout << "hosts: " << simulator.host_names()[0] << " " << simulator.host_names()[1] << "\n";
        std::cout << "ca: " << simulator.ca_file().string() << "\n";
        std::cout << "base-url: " << simulator.base_url() << "\n";
        std::cout << "workflow: " << simulator.workflow_id() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "runninghub-sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
