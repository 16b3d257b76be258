#pragma once
// Permission checks for tests of what the program lets other local users see.
// The tests run as root, which may open anything: modes are read with stat.
#include <sys/stat.h>

#include <filesystem>

namespace fotaro::testing {

// The permission bits (0777 part) of path, or -1 when it cannot be read.
inline int mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

}  // namespace fotaro::testing
