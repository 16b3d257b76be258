#pragma once
// One updater per installation: an exclusive lock on byte 0 of ".E.update.lock"
// beside the installed executable, held for the whole run.
#include <filesystem>

namespace fotaro::updater {

class InstallationLock {
public:
    // Creates the lock file when needed (with one zero byte) and takes the lock
    // without waiting. Throws ReplacementFailed "an update is already in progress
    // for <installed>" when another run holds it.
    explicit InstallationLock(const std::filesystem::path& installed_exe);
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace fotaro::updater
