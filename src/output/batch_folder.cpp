#include "output/batch_folder.h"

#include "core/logging.h"
#include "core/output_names.h"
#include "core/random.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fotaro::output {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& step, const fs::path& path, int error) {
    throw BatchFolderError(step + " " + path.string() + ": " + std::strerror(error), error);
}

int system_rename_noreplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Set only by tests, before the folders they use.
std::atomic<detail::RenameNoReplace> rename_noreplace{system_rename_noreplace};

// The errors of a file system that cannot rename without replacing.
bool noreplace_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Forces what was written under path (a file or a folder's entries) to disk.
void sync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open", path, errno);
    int result = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (result != 0) fail("Cannot sync", path, error);
}

void write_new_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("Cannot create", path, errno);
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            int error = errno;
            ::close(fd);
            fail("Cannot write", path, error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) fail("Cannot write", path, errno);
}

// Forces every file written into the folder to disk with one call instead of one per file.
void sync_file_system_of(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open", dir, errno);
    int result = ::syncfs(fd);
    int error = errno;
    ::close(fd);
    if (result != 0) fail("Cannot sync", dir, error);
}

}  // namespace

BatchFolder::BatchFolder(fs::path final_path) : final_path_(std::move(final_path)) {
    staging_ =
        final_path_.parent_path() / ("." + final_path_.filename().string() + "." + random::uuid_hex().substr(0, 12));
    if (::mkdir(staging_.c_str(), 0777) != 0) fail("Cannot create", staging_, errno);
}

BatchFolder::~BatchFolder() {
    if (placed_) return;
    std::error_code error;
    fs::remove_all(staging_, error);
    if (error) logger().warning("Failed to remove staging folder " + staging_.string() + ": " + error.message());
}

fs::path BatchFolder::add_file(const std::string& name, std::string_view bytes) {
    std::string unique =
        unique_output_name(name, [this](const std::string& candidate) { return names_.count(candidate) > 0; });
    fs::path path = staging_ / unique;
    try {
        write_new_file(path, bytes);
    } catch (const BatchFolderError&) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
    names_.insert(unique);
    return path;
}

void BatchFolder::put_in_place() {
    sync_file_system_of(staging_);
    move_into_place();
    placed_ = true;
    try {
        sync_path(final_path_.parent_path());
    } catch (const std::exception& error) {
        logger().warning(error.what());  // in place already; only its durability is in doubt
    }
}

void BatchFolder::move_into_place() {
    // rename(2) would silently replace an empty folder of the final name.
    if (rename_noreplace.load()(staging_.c_str(), final_path_.c_str()) == 0) return;
    const int error = errno;
    if (!noreplace_unsupported(error)) fail("Cannot move the folder into place at", final_path_, error);
    logger().info("The file system of " + final_path_.parent_path().string() +
                  " cannot rename without replacing; claiming the name first");
    if (::mkdir(final_path_.c_str(), 0777) != 0) fail("Cannot move the folder into place at", final_path_, errno);
    if (::rename(staging_.c_str(), final_path_.c_str()) != 0) {
        const int rename_error = errno;
        ::rmdir(final_path_.c_str());  // only while still empty: never removes what others put there
        fail("Cannot move the folder into place at", final_path_, rename_error);
    }
}

namespace detail {

void set_rename_noreplace_for_tests(RenameNoReplace rename) {
    rename_noreplace = rename ? rename : system_rename_noreplace;
}

}  // namespace detail
}  // namespace fotaro::output
