#include "update/updater_core/file_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// Closes the descriptor on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void copy_bytes(int in, int out, const fs::path& from, const fs::path& to) {
    char buffer[1 << 16];
    while (true) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", from);
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                fail("cannot write", to);
            }
            done += put;
        }
    }
}

void sync_folder(const fs::path& path) {
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("cannot sync folder", folder);
}

}  // namespace

void copy_file_synced(const fs::path& from, const fs::path& to) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("cannot open", from);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) fail("cannot inspect", from);
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) fail("cannot create", to);
    copy_bytes(in.get(), out.get(), from, to);
    if (::fsync(out.get()) != 0) fail("cannot sync", to);
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) fail("cannot set the mode of", to);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.get(), times) != 0) fail("cannot set the times of", to);
    if (::fsync(out.get()) != 0) fail("cannot sync", to);
}

void link_or_copy(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) fail("cannot link", to);
        copy_file_synced(from, to);  // a file system without hard links
    }
    sync_folder(to);
}

void rename_synced(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot move " + from.string() + " to", to);
    sync_folder(to);
    if (from.parent_path() != to.parent_path()) sync_folder(from);
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool name_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool same_volume(const fs::path& a, const fs::path& b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace fotaro::updater
