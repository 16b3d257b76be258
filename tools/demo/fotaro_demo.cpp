// fotaro-demo: Fotaro with the RunningHub simulator in demo mode, for trying
// the whole job offline. The simulator runs as a process of its own, the demo's
// cloud (demo_cloud.h), which this program starts or finds again in its data
// folder, so that a task survives the program being killed. A development program, never
// installed or packaged: its own start-up points the RunningHub address at the
// simulator and trusts the simulator's certificate authority alone, through the
// seams the tests use. The released program has neither the simulator nor any
// switch that does this.
//
//   fotaro-demo [--task-seconds S] [the program's own arguments]
//   fotaro-demo --demo-cloud DATA_FOLDER TASK_MS   (the cloud itself; started by the demo)
#include "app/service.h"
#include "app/startup.h"
#include "core/deployment.h"
#include "core/logging.h"
#include "core/outbound_policy.h"
#include "core/storage.h"
#include "demo_cloud.h"
#include "demo_mode.h"
#include "generation/api_keys.h"
#include "generation/task_journal.h"
#include "runninghub_sim.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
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
fotaro::OutboundPolicy demo_outbound_policy(const fotaro::demo::CloudRecord& cloud) {
    fotaro::OutboundPolicy policy = fotaro::default_outbound_policy();
    const std::vector<std::string> hosts = {sim::API_HOST, sim::IMAGE_HOST};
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
    policy.ca_file = cloud.ca_file;
    return policy;
}

std::string picture_url(const fotaro::demo::CloudRecord& cloud, const std::string& name) {
    return "https://" + std::string(sim::IMAGE_HOST) + ":" + std::to_string(cloud.port) + "/pictures/" + name;
}

// Before the service starts: tasks resumed from the journal already poll the cloud.
void point_at(const fotaro::demo::CloudRecord& cloud) {
    fotaro::set_outbound_policy_for_tests(demo_outbound_policy(cloud));
    fotaro::DeploymentSettings settings = fotaro::deployment_settings();
    settings.runninghub_base_url = "https://" + std::string(sim::API_HOST) + ":" + std::to_string(cloud.port);
    settings.workflow_id = cloud.workflow_id;
    // The shipped file leaves these pages unconfigured; the demo offers its own.
    if (settings.key_tutorial_url.empty()) settings.key_tutorial_url = picture_url(cloud, "tutorial");
    if (settings.checkin_page_url.empty()) settings.checkin_page_url = picture_url(cloud, "checkin?inviteCode=DEMO");
    fotaro::set_deployment_settings_for_tests(settings);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == fotaro::demo::CLOUD_ARGUMENT) {
        std::fflush(nullptr);
        ::_exit(fotaro::demo::cloud_main(argv[2], std::chrono::milliseconds(std::stoll(argv[3]))));
    }
    int code = 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<fotaro::demo::CloudRecord> cloud;
    const std::filesystem::path data_dir = fotaro::storage_paths().writable_dir;
    try {
        const std::chrono::milliseconds task_time = take_task_time(args);
        // A cloud that still runs journaled tasks is kept whatever their length.
        cloud = fotaro::demo::attach_cloud(data_dir, std::filesystem::read_symlink("/proc/self/exe"), task_time,
                                           fotaro::generation::journaled_tasks().empty());
        point_at(*cloud);
        fotaro::initialise_service_module();
        if (!fotaro::generation::has_api_key()) {
            fotaro::generation::add_api_key(DEMO_KEY, DEMO_KEY_NAME);
            fotaro::logger().info("demo: stored the demo key");
        }
        if (cloud->task_ms != task_time.count())
            fotaro::logger().info("demo: the cloud already running keeps its tasks of " +
                                  std::to_string(cloud->task_ms) +
                                  " ms (a journaled task or another demo program waits on it)");
        fotaro::logger().info("demo: RunningHub simulator (process " + std::to_string(cloud->pid) + ") at port " +
                              std::to_string(cloud->port) + ", tasks of " + std::to_string(cloud->task_ms) + " ms");
        code = fotaro::run_main(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fotaro demo failed to start: %s\n", error.what());
    }
    // As the program itself ends: without static destructors under running
    // threads. A cloud task still journaled keeps the cloud for a restart.
    if (cloud && fotaro::generation::journaled_tasks().empty()) fotaro::demo::stop_cloud(data_dir, *cloud);
    std::fflush(nullptr);
    ::_exit(code);
}
