#pragma once
// Where the program keeps its files.
//
//   base_path     read-only resources (static/, assets/, deployment.json)
//   exe_dir       the installation folder (update code replaces files here)
//   writable_dir  $XDG_DATA_HOME/Fotaro (default ~/.local/share/Fotaro): config,
//                 key, history, logs, uploads, cache, results
//
// Both per-user folders and the folders inside them are private (mode 0700) and
// the program's files in them 0600: they hold portraits, results and keys.
//   settings_dir  $APPDATA/FotaroDesk when APPDATA is set, else
//                 $XDG_CONFIG_HOME/FotaroDesk (default ~/.config/FotaroDesk):
//                 settings stores, update store, web-view profile
//
// The program counts as packaged when a static/ folder sits beside the
// executable; otherwise it runs from the source tree, which then serves as both
// base_path and exe_dir.
#include <filesystem>
#include <string>

namespace fotaro {

inline constexpr const char* PRODUCT_NAME = "Fotaro";

struct StoragePaths {
    std::filesystem::path base_path;
    std::filesystem::path exe_dir;
    std::filesystem::path static_dir;
    std::filesystem::path writable_dir;
    std::filesystem::path settings_dir;
    std::filesystem::path config_file;
    std::filesystem::path quick_print_config_file;
    std::filesystem::path photoshop_config_file;
    std::filesystem::path key_file;
    std::filesystem::path history_file;
    std::filesystem::path log_dir;
    std::filesystem::path log_file;
    std::filesystem::path upload_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path results_dir;
    bool packaged = false;
};

// One of the program's own folders cannot be made: path1() is that folder,
// path2() the path at which it went wrong, code() the reason.
class FolderUnavailable : public std::filesystem::filesystem_error {
public:
    FolderUnavailable(const std::filesystem::path& folder, const std::filesystem::filesystem_error& cause)
        : std::filesystem::filesystem_error("cannot create folder", folder, cause.path1(), cause.code()) {}
};

// Computes the paths from the environment and creates writable_dir with its
// logs/, uploads/, cache/ and results/ folders, and settings_dir, all private
// to the user (see create_private_directory). Called once at start-up (and by
// tests after they point HOME somewhere else). Throws FolderUnavailable when a
// folder cannot be created.
const StoragePaths& initialise_storage();

// Creates dir with its missing parents, each new folder with mode 0700 whatever
// the umask. When dir exists, belongs to this user and lets group or others in,
// it is made 0700; the files inside are left as they are (the folder alone keeps
// others out). Throws std::filesystem::filesystem_error when dir cannot be
// created or is not a folder.
void create_private_directory(const std::filesystem::path& dir);

// The paths of the last initialise_storage(); initialises on first use.
const StoragePaths& storage_paths();

std::filesystem::path get_base_path();
std::filesystem::path get_writable_dir();

// True when path, with links and ".." resolved, is dir itself or lies below it.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// Local time now as YYYY-MM-DD HH:MM:SS.
std::string now_text();

}  // namespace fotaro
