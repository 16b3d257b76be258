#include "core/cleanup.h"

#include "core/logging.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fotaro {
namespace {
std::mutex passes_mutex;
std::vector<std::pair<std::string, std::function<void()>>> passes;
}  // namespace

void register_cleanup_pass(std::string name, std::function<void()> pass) {
    std::lock_guard lock(passes_mutex);
    passes.emplace_back(std::move(name), std::move(pass));
}

void run_cleanup_pass() {
    std::vector<std::pair<std::string, std::function<void()>>> current;
    {
        std::lock_guard lock(passes_mutex);
        current = passes;
    }
    for (const auto& [name, pass] : current) {
        try {
            pass();
        } catch (const std::exception& error) {
            logger().warning("Cleanup " + name + " failed: " + error.what());
        }
    }
}

void start_cleanup_thread(std::chrono::milliseconds interval) {
    std::thread([interval] {
        while (true) {
            std::this_thread::sleep_for(interval);
            run_cleanup_pass();
        }
    }).detach();
}

}  // namespace fotaro
