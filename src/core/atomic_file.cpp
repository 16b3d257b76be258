/*
 * Replaces a file in one step and reads a file whole. New content goes to a temporary file beside
 * the target, is synced, optionally checked and then renamed over it, so whoever opens the target
 * finds the old content or the new, not a mixture. A failure before or at the rename removes the
 * temporary file and throws.
 */
#include "core/atomic_file.h"

#include "core/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path);
        }
        // write may take fewer bytes than asked, so the loop continues with the rest.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename is done; a folder we cannot open is not worth failing over
    ::fsync(fd);
    ::close(fd);
}

std::string random_suffix() {
    std::string hex = random::uuid_hex();
    return hex.substr(0, 12);
}

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view bytes, fs::perms mode, const TempFileCheck& check) {
    // The temporary file shares the target's folder because rename cannot cross filesystems. A
    // bare name such as "a.txt" has an empty parent, hence ".".
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::path temp = dir / ("." + target.filename().string() + "." + random_suffix() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) fail("cannot create", temp);
    try {
        // The umask can clear bits from the mode given to open; fchmod sets it exactly.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("cannot set the mode of", temp);
        write_all(fd, bytes, temp);
        // Must precede the rename, or a crash could leave the target's name on data that never
        // reached the disk.
        if (::fsync(fd) != 0) fail("cannot sync", temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    // The check sees the complete, closed file under its temporary path; if it throws, the target
    // stays untouched.
    if (check) {
        try {
            check(temp);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // unlink may overwrite errno, which fail turns into the message.
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot replace", target);
    }
    sync_directory(dir);
}

std::string read_file_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read", path);
    std::string bytes;
    struct stat info {};
    // The size is only a hint for reserving; the loop reads until end of file, so a file that
    // grows meanwhile is still read on.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            fail("cannot read", path);
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

}  // namespace fotaro
