#include "core/storage.h"

#include "core/clock.h"

#include <unistd.h>

#include <algorithm>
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
    fs::path exe_dir = executable_dir();
    p.packaged = fs::is_directory(exe_dir / "static");
    p.exe_dir = p.packaged ? exe_dir : fs::path(FOTARO_SOURCE_DIR);
    p.base_path = p.exe_dir;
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

}  // namespace

const StoragePaths& initialise_storage() {
    StoragePaths p = compute_paths();
    fs::create_directories(p.writable_dir);
    for (const fs::path& dir : {p.log_dir, p.upload_dir, p.cache_dir, p.results_dir}) fs::create_directories(dir);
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
    fs::create_directories(dir);
    return dir;
}

bool is_within(const fs::path& path, const fs::path& dir) {
    std::error_code error;
    fs::path resolved_path = fs::weakly_canonical(fs::absolute(path), error);
    if (error) return false;
    fs::path resolved_dir = fs::weakly_canonical(fs::absolute(dir), error);
    if (error) return false;
    auto dir_end = std::mismatch(resolved_dir.begin(), resolved_dir.end(), resolved_path.begin(),
                                 resolved_path.end()).first;
    // A trailing separator shows up as an empty last element; it matches anything.
    return dir_end == resolved_dir.end() || (std::next(dir_end) == resolved_dir.end() && dir_end->empty());
}

std::string now_text() { return clock::local_time_text(clock::now()); }

}  // namespace fotaro
