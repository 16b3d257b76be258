#include "core/cleanup.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/storage.h"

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

void remove_stale_temp_files_of_program() {
    const StoragePaths paths = storage_paths();  // a copy: a later initialise_storage replaces it
    const auto before = clock::now() - STALE_TEMP_FILE_AGE;
    std::size_t removed = 0;
    for (const auto& dir :
         {paths.writable_dir, paths.upload_dir, paths.cache_dir, paths.results_dir, paths.settings_dir})
        removed += remove_stale_temp_files(dir, before);
    if (removed > 0) logger().info("Cleanup removed " + std::to_string(removed) + " stale temporary files");
}

void run_cleanup_pass() {
    std::vector<std::pair<std::string, std::function<void()>>> current{
        {"temporary files", remove_stale_temp_files_of_program}};
    {
        std::lock_guard lock(passes_mutex);
        current.insert(current.end(), passes.begin(), passes.end());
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
