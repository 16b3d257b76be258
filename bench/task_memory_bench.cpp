// Resident memory across 300 generation tasks, each run by the task worker
// from upload to cached result and history entry against the RunningHub
// simulator over HTTPS and WebSocket on loopback. The simulator runs in a
// child process, so its own memory does not count. Prints the RSS after the
// first 20 tasks and after all 300, the growth, and whether the goal holds
// (growth within 50 MB).
#include "core/atomic_file.h"
#include "core/deployment.h"
#include "core/outbound_policy.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "generation/api_keys.h"
#include "generation/realtime_listener.h"
#include "generation/task_store.h"
#include "generation/task_timing.h"
#include "generation/task_worker.h"
#include "runninghub_sim.h"
#include "simulator_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sim = fotaro::runninghub_sim;
namespace gen = fotaro::generation;

const std::string KEY = "sk-bench-memory-000000001";
constexpr int TASKS = 300;
constexpr int WARM_UP = 20;
constexpr long long GOAL_BYTES = 50LL * 1000 * 1000;

// One task from a stored photo to its end, as a submit would start it; the
// record is dropped afterwards as the hourly clean-up would.
void run_one_task(int index, const std::string& photo) {
    const std::string id = "benchtask" + std::to_string(100000 + index) + "00000000000000000000000";
    const fs::path stored = fotaro::storage_paths().upload_dir / (id + "_me.png");
    fotaro::write_file_atomic(stored, photo);
    gen::TaskRecord record;
    record.task_id = id;
    record.upload_path = stored.string();
    record.api_key = KEY;
    record.params = {{"resolution", "720"}, {"bg_color", "#CC0000"}};
    {
        fotaro::MutexLock lock(gen::task_store_lock());
        gen::task_records()[id] = record;
    }
    gen::run_task_worker(id);
    fotaro::MutexLock lock(gen::task_store_lock());
    if (gen::task_records()[id].state != gen::STATE_SUCCESS) {
        std::fprintf(stderr, "task %d ended %s: %s\n", index, gen::task_records()[id].state.c_str(),
                     gen::task_records()[id].error.value_or("").c_str());
    }
    gen::task_records().erase(id);
}

}  // namespace

int main() {
    const fs::path home = fs::temp_directory_path() / ("fotaro-memory-bench-" + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const fotaro::bench::SimulatorChild child =
        fotaro::bench::start_simulator_child([](sim::Simulator& simulator) { simulator.add_account(KEY, "100000"); });
    if (child.pid == 0) std::exit(0);
    int status = 0;
    try {
        fotaro::initialise_storage();
        fotaro::bench::point_at_simulator(child);
        gen::add_api_key(KEY);
        // Polls without the real pauses; the requests themselves are real.
        const auto start = std::chrono::steady_clock::now();
        gen::set_task_timing_for_tests(gen::TaskTiming{
            [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); },
            [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }});

        std::vector<unsigned char> pixels(160 * 160 * 3, 0x80);
        const std::string photo = fotaro::encode_png({pixels.data(), 160, 160, 3});
        long long after_warm_up = 0;
        for (int i = 0; i < TASKS; ++i) {
            run_one_task(i, photo);
            if (i + 1 == WARM_UP) after_warm_up = fotaro::bench::status_bytes("VmRSS");
        }
        // Listeners end on their own threads shortly after their tasks.
        for (int i = 0; i < 200 && gen::running_realtime_listeners() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const long long after_all = fotaro::bench::status_bytes("VmRSS");
        const long long growth = after_all - after_warm_up;
        std::printf("RSS after %d tasks: %.1f MB\n", WARM_UP, after_warm_up / 1e6);
        std::printf("RSS after %d tasks: %.1f MB\n", TASKS, after_all / 1e6);
        std::printf("growth: %.1f MB (goal: at most %.0f MB): %s\n", growth / 1e6, GOAL_BYTES / 1e6,
                    growth <= GOAL_BYTES ? "goal holds" : "goal missed");
        status = growth <= GOAL_BYTES ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "task_memory_bench: %s\n", error.what());
        status = 2;
    }
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    fs::remove_all(home);
    return status;
}
