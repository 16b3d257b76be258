#pragma once
// Handing over to the updater: find the updater program, copy it into the
// update store (the installed copy may be replaced by the very update it runs),
// start the copy with the job file, and end this process a second later so the
// answer that started the update still goes out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fotaro::update {

struct UpdaterLaunchSettings {
    // Where the updater may be, in order of preference.
    std::vector<std::filesystem::path> candidates;
    // The working copy: updater/updater in the update store.
    std::filesystem::path working_copy;
    // Starts argv detached; throws std::runtime_error when it cannot.
    std::function<void(const std::vector<std::string>& argv, const std::filesystem::path& folder)> start;
    // Ends the process (by default _exit(0)); runs on a timer thread.
    std::function<void()> exit_process;
    std::chrono::milliseconds exit_delay{1000};
};

// updater and updater/updater in the installation folder, the same in the
// resource folder, then the updater of the build tree beside the running
// executable; the working copy in the update store; the platform's start and
// _exit(0).
UpdaterLaunchSettings default_updater_launch_settings();

// Throws std::runtime_error "updater.exe not found" when no candidate exists,
// or the reason the copy or the start failed.
void launch_trusted_updater(const std::filesystem::path& job, const UpdaterLaunchSettings& settings);

}  // namespace fotaro::update
