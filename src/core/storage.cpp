#include "core/storage.h"

#include "core/clock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

std::mutex paths_mutex;
StoragePaths current_paths;
bool paths_ready = false;

fs::path env_path(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? fs::path(value) : fs::path();
}

fs::path home_dir() {
    fs::path home = env_path("HOME");
    if (home.empty()) throw std::runtime_error("HOME is not set");
    return home;
}

fs::path executable_dir() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path() : exe.parent_path();
}

StoragePaths compute_paths() {
    StoragePaths p;
    const fs::path exe_dir = executable_dir();
    const InstallLayout layout = install_layout(exe_dir, ::access(exe_dir.c_str(), W_OK) == 0);
    p.packaged = layout.packaged;
    p.package_install = layout.package_install;
    p.exe_dir = layout.packaged ? layout.exe_dir : fs::path(FOTARO_SOURCE_DIR);
    p.base_path = layout.packaged ? layout.base_path : p.exe_dir;
    p.static_dir = p.base_path / "static";

    fs::path data_home = env_path("XDG_DATA_HOME");
    if (data_home.empty()) data_home = home_dir() / ".local" / "share";
    p.writable_dir = data_home / "Fotaro";

    fs::path settings_root = env_path("APPDATA");
    if (settings_root.empty()) settings_root = env_path("XDG_CONFIG_HOME");
    if (settings_root.empty()) settings_root = home_dir() / ".config";
    p.settings_dir = settings_root / "FotaroDesk";

    p.config_file = p.writable_dir / "config.json";
    p.quick_print_config_file = p.writable_dir / "quick_print.json";
    p.photoshop_config_file = p.writable_dir / "photoshop.json";
    p.key_file = p.writable_dir / "secret.key";
    p.history_file = p.writable_dir / "history.json";
    p.log_dir = p.writable_dir / "logs";
    p.log_file = p.log_dir / "app.log";
    p.upload_dir = p.writable_dir / "uploads";
    p.cache_dir = p.writable_dir / "cache";
    p.results_dir = p.writable_dir / "results";
    return p;
}

constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

[[noreturn]] void fail_folder(const fs::path& dir, int error) {
    throw fs::filesystem_error("cannot create folder", dir, std::error_code(error, std::generic_category()));
}

// Creates dir and its missing parents; each folder made here gets exactly
// PRIVATE_FOLDER_MODE, whatever the umask. Answers whether dir was made here.
bool create_folder_chain(const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) fail_folder(dir, ENOTDIR);
        return false;
    }
    if (errno != ENOENT) fail_folder(dir, errno);
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) create_folder_chain(parent);
    if (::mkdir(dir.c_str(), PRIVATE_FOLDER_MODE) != 0) {
        if (errno == EEXIST && fs::is_directory(dir)) return false;  // another thread or process was quicker
        fail_folder(dir, errno);
    }
    ::chmod(dir.c_str(), PRIVATE_FOLDER_MODE);
    return true;
}

}  // namespace

bool is_package_install(const fs::path& exe_dir, bool exe_dir_writable) {
    if (!exe_dir_writable) return true;
    const fs::path dir = fs::absolute(exe_dir).lexically_normal();
    auto under_usr = dir.begin();
    return under_usr != dir.end() && *under_usr == "/" && ++under_usr != dir.end() && *under_usr == "usr";
}

InstallLayout install_layout(const fs::path& exe_dir, bool exe_dir_writable) {
    std::error_code error;
    InstallLayout layout;
    if (fs::is_directory(exe_dir / "static", error)) {
        layout.base_path = exe_dir;
    } else if (exe_dir.filename() == "fotaro" && exe_dir.parent_path().filename() == "lib") {
        const fs::path share = exe_dir.parent_path().parent_path() / "share" / "fotaro";
        if (fs::is_directory(share / "static", error)) layout.base_path = share;
    }
    if (layout.base_path.empty()) return layout;
    layout.exe_dir = exe_dir;
    layout.packaged = true;
    layout.package_install = is_package_install(exe_dir, exe_dir_writable);
    return layout;
}

void create_private_directory(const fs::path& dir) {
    if (create_folder_chain(dir)) return;
    // A folder from an older version (or another umask) that group or others
    // may read: take those bits away. Only our own folder, and only the folder:
    // without them nobody else reaches the files inside.
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid()) {
        ::chmod(dir.c_str(), PRIVATE_FOLDER_MODE);
    }
}

const StoragePaths& initialise_storage() {
    StoragePaths p = compute_paths();
    for (const fs::path& dir : {p.writable_dir, p.log_dir, p.upload_dir, p.cache_dir, p.results_dir, p.settings_dir}) {
        try {
            create_private_directory(dir);
        } catch (const fs::filesystem_error& error) {
            throw FolderUnavailable(dir, error);
        }
    }
    std::lock_guard lock(paths_mutex);
    current_paths = std::move(p);
    paths_ready = true;
    return current_paths;
}

const StoragePaths& storage_paths() {
    {
        std::lock_guard lock(paths_mutex);
        if (paths_ready) return current_paths;
    }
    return initialise_storage();
}

fs::path get_base_path() { return storage_paths().base_path; }

fs::path get_writable_dir() {
    const fs::path& dir = storage_paths().writable_dir;
    create_private_directory(dir);
    return dir;
}

bool is_within(const fs::path& path, const fs::path& dir) {
    std::error_code error;
    fs::path resolved_path = fs::weakly_canonical(fs::absolute(path), error);
    if (error) return false;
    fs::path resolved_dir = fs::weakly_canonical(fs::absolute(dir), error);
    if (error) return false;
    auto dir_end =
        std::mismatch(resolved_dir.begin(), resolved_dir.end(), resolved_path.begin(), resolved_path.end()).first;
    // A trailing separator shows up as an empty last element; it matches anything.
    return dir_end == resolved_dir.end() || (std::next(dir_end) == resolved_dir.end() && dir_end->empty());
}

std::string now_text() { return clock::local_time_text(clock::now()); }

}  // namespace fotaro
