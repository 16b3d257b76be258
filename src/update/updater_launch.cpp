#include "update/updater_launch.h"

#include "core/random.h"
#include "core/storage.h"
#include "platform/process.h"
#include "update/update_addresses.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// Copies the updater, its mode and its time stamp, through a temporary file
// and a rename: an earlier copy may still be running.
void copy_updater(const fs::path& source, const fs::path& target) {
    fs::create_directories(target.parent_path());
    const fs::path temp =
        target.parent_path() / ("." + target.filename().string() + "." + random::uuid_hex().substr(0, 12) + ".tmp");
    try {
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
        fs::permissions(temp, fs::status(source).permissions());
        fs::last_write_time(temp, fs::last_write_time(source));
        fs::rename(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

}  // namespace

UpdaterLaunchSettings default_updater_launch_settings() {
    const StoragePaths& paths = storage_paths();
    UpdaterLaunchSettings settings;
    for (const fs::path& folder : {paths.exe_dir, paths.base_path}) {
        settings.candidates.push_back(folder / "updater");
        settings.candidates.push_back(folder / "updater" / "updater");
    }
    // In a build tree the program is build/src/fotaro and the updater build/tools/updater/updater.
    settings.candidates.push_back(running_executable().parent_path().parent_path() / "tools" / "updater" / "updater");
    settings.working_copy = get_update_dir() / "updater" / "updater";
    // In a session of its own, in its folder, with no descriptor of ours: it outlives this process.
    settings.start = [](const std::vector<std::string>& argv, const fs::path& folder) {
        try {
            platform::start_process(argv, folder);
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("updater could not start: ") + error.what());
        }
    };
    settings.exit_process = [] { ::_exit(0); };
    return settings;
}

void launch_trusted_updater(const fs::path& job, const UpdaterLaunchSettings& settings) {
    fs::path found;
    for (const fs::path& candidate : settings.candidates) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            found = candidate;
            break;
        }
    }
    if (found.empty()) throw std::runtime_error("updater.exe not found");
    if (!same_file(found, settings.working_copy)) copy_updater(found, settings.working_copy);
    const fs::path copy = fs::absolute(settings.working_copy);
    settings.start({copy.string(), "--job", fs::absolute(job).string()}, copy.parent_path());
    std::thread([exit_process = settings.exit_process, delay = settings.exit_delay] {
        std::this_thread::sleep_for(delay);
        exit_process();
    }).detach();
}

}  // namespace fotaro::update
