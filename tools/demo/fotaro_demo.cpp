// fotaro-demo: Fotaro with the RunningHub simulator in demo mode in the same
// process, for trying the whole job offline. A development program, never
// installed or packaged: its own start-up points the RunningHub address at the
// simulator and trusts the simulator's certificate authority alone, through the
// seams the tests use. The released program has neither the simulator nor any
// switch that does this.
//
//   fotaro-demo [--task-seconds S] [the program's own arguments]
#include "app/service.h"
#include "app/startup.h"
#include "core/deployment.h"
#include "core/logging.h"
#include "core/outbound_policy.h"
#include "demo_mode.h"
#include "generation/api_keys.h"
#include "runninghub_sim.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace sim = fotaro::runninghub_sim;

// Stored on the first start, so that the interface can generate at once.
constexpr const char* DEMO_KEY = "sk-demo-offline-0000000001";
constexpr const char* DEMO_KEY_NAME = "演示 Key";

// Takes --task-seconds S out of args; the demo's default when absent. Throws
// std::invalid_argument for a value that is not 0.001 to 3600 seconds.
std::chrono::milliseconds take_task_time(std::vector<std::string>& args) {
    std::chrono::milliseconds task_time = sim::DEMO_TASK_TIME;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--task-seconds") continue;
        const double seconds = std::stod(args[i + 1]);
        if (!(seconds >= 0.001 && seconds <= 3600)) throw std::invalid_argument("--task-seconds: 0.001 to 3600");
        task_time = std::chrono::milliseconds(std::lround(seconds * 1000));
        args.erase(args.begin() + i, args.begin() + i + 2);
        break;
    }
    return task_time;
}

bool is_loopback_v4(const fotaro::IpAddress& address) {
    return !address.is_v6 && address.bytes[0] == 127 && address.bytes[1] == 0 && address.bytes[2] == 0 &&
           address.bytes[3] == 1;
}

// The simulator's host names lead to it; every other name resolves as usual
// but keeps only public addresses, so 127.0.0.1 is reached through those names
// alone. Only the simulator's certificates are trusted: the demo stays offline.
fotaro::OutboundPolicy demo_outbound_policy(const sim::Simulator& simulator) {
    fotaro::OutboundPolicy policy = fotaro::default_outbound_policy();
    const std::vector<std::string> hosts = simulator.host_names();
    policy.resolve = [hosts](const std::string& host, int port) {
        if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) {
            return std::vector<fotaro::IpAddress>{*fotaro::parse_ip_address("127.0.0.1")};
        }
        std::vector<fotaro::IpAddress> addresses = fotaro::resolve_with_system(host, port);
        std::erase_if(addresses, [](const fotaro::IpAddress& a) { return !fotaro::is_globally_reachable(a); });
        return addresses;
    };
    policy.is_allowed_address = [](const fotaro::IpAddress& address) {
        return is_loopback_v4(address) || fotaro::is_globally_reachable(address);
    };
    policy.ca_file = simulator.ca_file().string();
    return policy;
}

void point_at(const sim::Simulator& simulator) {
    fotaro::set_outbound_policy_for_tests(demo_outbound_policy(simulator));
    fotaro::DeploymentSettings settings = fotaro::deployment_settings();
    settings.runninghub_base_url = simulator.base_url();
    settings.workflow_id = simulator.workflow_id();
    // The shipped file leaves these pages unconfigured; the demo offers its own.
    if (settings.key_tutorial_url.empty()) settings.key_tutorial_url = simulator.picture_url("tutorial");
    if (settings.checkin_page_url.empty()) settings.checkin_page_url = simulator.picture_url("checkin?inviteCode=DEMO");
    fotaro::set_deployment_settings_for_tests(settings);
}

}  // namespace

int main(int argc, char** argv) {
    int code = 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::unique_ptr<sim::Simulator> simulator;
    try {
        const std::chrono::milliseconds task_time = take_task_time(args);
        fotaro::initialise_service_module();
        simulator = std::make_unique<sim::Simulator>();
        sim::start_demo_mode(*simulator, task_time);
        point_at(*simulator);
        if (!fotaro::generation::has_api_key()) {
            fotaro::generation::add_api_key(DEMO_KEY, DEMO_KEY_NAME);
            fotaro::logger().info("demo: stored the demo key");
        }
        fotaro::logger().info("demo: RunningHub simulator at " + simulator->base_url() + ", tasks of " +
                              std::to_string(task_time.count()) + " ms");
        code = fotaro::run_main(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro demo failed to start: %s\n", error.what());
    }
    // As the program itself ends: without static destructors under running
    // threads. The simulator goes first, taking its certificate folder along.
    simulator.reset();
    std::fflush(nullptr);
    ::_exit(code);
}
