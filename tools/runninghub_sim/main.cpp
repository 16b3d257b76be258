// runninghub-sim: the RunningHub simulator as a program, for manual runs and
// the offline demo. Prints where it listens and how to trust it, then serves
// until interrupted. Scenarios (JSON) go to POST /_sim/scenario; --demo starts
// demo mode (demo_mode.h) with tasks of --task-seconds (default 15).
//
//   runninghub-sim [--port N] [--account KEY=COINS]... [--demo [--task-seconds S]]
#include "demo_mode.h"
#include "runninghub_sim.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* USAGE = "usage: runninghub-sim [--port N] [--account KEY=COINS]... [--demo [--task-seconds S]]\n";

struct Arguments {
    int port = 0;
    std::vector<std::pair<std::string, std::string>> accounts;
    bool demo = false;
    std::chrono::milliseconds task_time = fotaro::runninghub_sim::DEMO_TASK_TIME;
};

// Nothing for arguments it does not know.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--demo") {
            parsed.demo = true;
            continue;
        }
        if (i + 1 == args.size()) return std::nullopt;
        const std::string& value = args[++i];
        const std::size_t equals = value.find('=');
        if (args[i - 1] == "--port") {
            parsed.port = std::stoi(value);
        } else if (args[i - 1] == "--account" && equals != std::string::npos && equals > 0) {
            parsed.accounts.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (args[i - 1] == "--task-seconds") {
            parsed.task_time = std::chrono::milliseconds(std::lround(std::stod(value) * 1000));
            if (parsed.task_time.count() < 1 || parsed.task_time > std::chrono::hours(1)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    using fotaro::runninghub_sim::Simulator;
    std::optional<Arguments> arguments;
    try {
        arguments = parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception&) {
        // A number that does not read as one.
    }
    if (!arguments) {
        std::cerr << USAGE;
        return 2;
    }
    // Wait for the end signal in this thread only; the server threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        Simulator simulator(arguments->port);
        for (const auto& [key, coins] : arguments->accounts) simulator.add_account(key, coins);
        if (arguments->demo) fotaro::runninghub_sim::start_demo_mode(simulator, arguments->task_time);
        std::cout << "port: " << simulator.port() << "\n";
        std::cout << "hosts: " << simulator.host_names()[0] << " " << simulator.host_names()[1] << "\n";
        std::cout << "ca: " << simulator.ca_file().string() << "\n";
        std::cout << "base-url: " << simulator.base_url() << "\n";
        if (arguments->demo) std::cout << "demo: tasks of " << arguments->task_time.count() << " ms\n";
        std::cout << "workflow: " << simulator.workflow_id() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "runninghub-sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
