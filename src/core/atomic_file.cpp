/*
 * Replaces a file by filling a hidden sibling and renaming it over the target, so someone opening
 * the target finds either the old bytes or the new ones. The name of that sibling ties two halves
 * together: temp_file_for builds it, is_temp_file_name recognises it, and remove_stale_temp_files
 * deletes by that match plus age and file type. The two readers differ in their errors: the
 * unbounded one throws a plain runtime_error, while the bounded one keeps the error number in a
 * system_error and refuses anything but a regular file.
 */
#include "core/atomic_file.h"

#include "core/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

// Reads errno while building the message, so a caller must arrive with the value of the failed
// call intact; any clean-up call in between needs a save and restore around it.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    // One write may take only part of the bytes, so the view is shortened by what was accepted
    // until nothing is left. Empty input makes no call at all.
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path);
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// A rename changes the folder rather than the file, so the file's own fsync does not make the new
// name durable; the folder needs one too.
void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename is done; a folder we cannot open is not worth failing over
    ::fsync(fd);
    ::close(fd);
}

// Used both to build names and to recognise them. Changing either constant means that leftovers
// written under the old form no longer match and stay on disk.
constexpr std::size_t TEMP_SUFFIX_DIGITS = 12;
constexpr std::string_view TEMP_END = ".tmp";

std::string random_suffix() {
    std::string hex = random::uuid_hex();
    return hex.substr(0, TEMP_SUFFIX_DIGITS);
}

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Seconds and nanoseconds are added before the cast, so the fraction is kept as far as the clock's
// own tick allows.
std::chrono::system_clock::time_point changed_at(const struct stat& info) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Takes the error number as an argument instead of reading errno, so that refusals found by
// inspecting the file, such as EISDIR, can carry a code of their own.
[[noreturn]] void fail_reading(const fs::path& path, int error, const char* why = nullptr) {
    throw std::system_error(
        error, std::generic_category(),
        std::string("cannot read ") + path.string() + (why ? std::string(": ") + why : std::string()));
}

// Closes the descriptor on every way out.
struct OpenFile {
    int fd;
    ~OpenFile() { ::close(fd); }
};

// Appends what fd holds to bytes, failing once it would exceed max_bytes.
void read_bounded(int fd, const fs::path& path, std::size_t max_bytes, std::string& bytes) {
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_reading(path, errno);
        }
        // Needs bytes.size() <= max_bytes on entry, or the subtraction would wrap; the test keeps
        // that true for each round. With a limit of 10 and 8 bytes held, a read of 3 throws before
        // anything is appended.
        if (static_cast<std::size_t>(got) > max_bytes - bytes.size())
            throw FileTooLarge(path.string() + " holds more than " + std::to_string(max_bytes) + " bytes");
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

fs::path temp_file_for(const fs::path& target) {
    // A bare file name has an empty parent, which stands for the current folder. The temporary
    // file must share the target's folder because rename cannot cross file systems.
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    return dir / ("." + target.filename().string() + "." + random_suffix() + std::string(TEMP_END));
}

bool is_temp_file_name(std::string_view name) {
    // "." + a name of at least one character + "." + the digits + ".tmp"
    constexpr std::size_t TAIL = 1 + TEMP_SUFFIX_DIGITS + TEMP_END.size();
    // TAIL is 1 + 12 + 4 = 17, so the shortest match has 19 characters, as in
    // ".a.0123456789ab.tmp". The length test also keeps the substr below from starting out of
    // range.
    if (name.size() < 2 + TAIL || name.front() != '.' || !name.ends_with(TEMP_END)) return false;
    std::string_view tail = name.substr(name.size() - TAIL);
    return tail.front() == '.' && is_lower_hex(tail.substr(1, TEMP_SUFFIX_DIGITS));
}

std::size_t remove_stale_temp_files(const fs::path& dir, std::chrono::system_clock::time_point before) {
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    // On success the listing owns dir_fd. The descriptor is still used below, so that entries are
    // examined and removed in the folder that was opened, even if its path is renamed meanwhile.
    DIR* listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temp_file_name(entry->d_name)) continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (changed_at(info) >= before) continue;  // a write that may still be going on
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);  // closes dir_fd as well
    return removed;
}

void write_file_atomic(const fs::path& target, std::string_view bytes, fs::perms mode, const TempFileCheck& check) {
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::path temp = temp_file_for(target);
    // O_EXCL makes the call fail if the name already exists, even as a link, so no other file is
    // overwritten.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) fail("cannot create", temp);
    try {
        // The umask may have removed bits from the mode given to open, so it is set again on the
        // descriptor.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("cannot set the mode of", temp);
        write_all(fd, bytes, temp);
        // Must come before the rename: otherwise a crash could leave the target's name on a file
        // whose data never reached the disk.
        if (::fsync(fd) != 0) fail("cannot sync", temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    // Runs once the file is synced and closed, so the check can open it by path and see the
    // complete contents.
    if (check) {
        try {
            check(temp);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // unlink may overwrite errno, and fail would then report the wrong reason.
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
    // The size is only a hint to save reallocations; the loop reads until end of file whatever
    // fstat said.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            errno = saved;
            fail("cannot read", path);
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

std::string read_file_bytes(const fs::path& path, std::size_t max_bytes) {
    // Without O_NONBLOCK a pipe in the file's place would hold the open until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail_reading(path, errno);
    // From here on the descriptor is closed by the destructor, including when one of the checks
    // below throws.
    const OpenFile file{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail_reading(path, errno);
    if (S_ISDIR(info.st_mode)) fail_reading(path, EISDIR);
    if (!S_ISREG(info.st_mode)) fail_reading(path, EINVAL, "not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        throw FileTooLarge(path.string() + " holds " + std::to_string(info.st_size) + " bytes, more than " +
                           std::to_string(max_bytes));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    read_bounded(fd, path, max_bytes, bytes);
    return bytes;
}

}  // namespace fotaro
