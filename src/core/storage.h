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
// Three layouts, told apart by the executable's folder (see install_layout):
//   a bundle         static/ beside the executable, which is both base_path
//                    and exe_dir;
//   a system install the executable in <prefix>/lib/fotaro/, the resources in
//                    <prefix>/share/fotaro/ (what the .deb installs under /usr);
//   the source tree  anything else: the source folder is base_path and exe_dir.
// The first two count as packaged. A package install (a packaged program under
// /usr or in a folder this user cannot write) is owned by the package manager:
// the program never replaces its own files there.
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
    bool package_install = false;
};

// Where the resources of a program whose executable lies in exe_dir are.
struct InstallLayout {
    std::filesystem::path exe_dir;    // empty for the source tree (the caller puts the source folder in)
    std::filesystem::path base_path;  // likewise
    bool packaged = false;
    bool package_install = false;
};

// The layout for the executable's folder (see the table above); looks at the
// file system for the static/ folders. exe_dir_writable says whether this user
// may write exe_dir.
InstallLayout install_layout(const std::filesystem::path& exe_dir, bool exe_dir_writable);

// Whether a packaged program in exe_dir belongs to the package manager: exe_dir
// lies under /usr (root may write there, the package manager still owns it) or
// this user cannot write it.
bool is_package_install(const std::filesystem::path& exe_dir, bool exe_dir_writable);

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
