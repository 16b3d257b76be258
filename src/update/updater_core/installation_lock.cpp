#include "update/updater_core/installation_lock.h"

#include "update/updater_core/updater_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

flock first_byte(short type) {
    flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    return region;
}

}  // namespace

InstallationLock::InstallationLock(const fs::path& installed_exe) {
    fs::path folder = installed_exe.parent_path();
    fs::create_directories(folder);
    fs::path lock_file = folder / ("." + installed_exe.filename().string() + ".update.lock");
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw ReplacementFailed("cannot open lock file " + lock_file.string() + ": " + std::strerror(errno));
    // An open-file-description lock: a second open, even in this process, is refused.
    flock region = first_byte(F_WRLCK);
    if (::fcntl(fd_, F_OFD_SETLK, &region) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw ReplacementFailed("an update is already in progress for " + installed_exe.string());
    }
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size == 0 && ::write(fd_, "", 1) == 1) ::fsync(fd_);
}

InstallationLock::~InstallationLock() {
    if (fd_ < 0) return;
    flock region = first_byte(F_UNLCK);
    ::fcntl(fd_, F_OFD_SETLK, &region);
    ::close(fd_);
}

}  // namespace fotaro::updater
