#pragma once
// Which program opens images for the bridge: Photoshop under Wine (a .exe,
// started through wine) or a program of the user's own (GIMP, Krita, a
// script), started directly.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::external_editor {

// The refusal of a path that fails the path test.
inline constexpr const char* MESSAGE_EDITOR_INVALID = "指定的文件不存在或不是有效的 Photoshop 程序";

// Whether path names a usable editor: an absolute path of an existing file
// that is either a .exe (any case) whose name contains "photoshop" (any case),
// or not a .exe, a regular file, executable by this user, no Windows batch
// file (.bat, .cmd: a list of commands, not an editor) and no script
// interpreter (see below). Any error gives false.
bool is_valid_photoshop_path(const std::string& path);

// Whether the program, under its own name or that of the file its links lead
// to, is a shell, a script interpreter or a launcher of other programs (sh,
// bash, python3.12, perl, env, wine, ...): given an image as its argument, it
// would run what the file holds. Names compare without regard to case and
// without a trailing version ("python3.12" is python).
bool is_script_interpreter(const std::filesystem::path& program);

// Editors found on this machine, best first: Photoshop.exe of each Wine prefix
// (registry versions newest first, then the usual Program Files folders), then
// gimp and krita on PATH, then their flatpak exports. Each path once (compared
// without regard to case).
std::vector<std::string> find_photoshop_paths();

// Where find_photoshop_paths looks for the native editors besides
// ~/.local/share/flatpak/exports/bin: folders in PATH form, then the system's
// flatpak export folder.
struct EditorSearchFolders {
    std::string path;
    std::filesystem::path system_exports;
};

// How to start the editor on an image.
struct EditorCommand {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // set over the inherited environment
};

// A .exe: wine <exe> <image in Windows form>, with WINEPREFIX set to the
// program's prefix (else the environment's, else ~/.wine). Anything else: the
// program with the image path.
EditorCommand editor_command(const std::filesystem::path& editor, const std::filesystem::path& image);

// Whether the path names a Windows program (.exe, any case).
bool is_windows_program(const std::filesystem::path& path);

namespace detail {

// Tests only: search these folders in place of $PATH and /var/lib/flatpak/exports/bin,
// so editors installed on the machine never show; nullopt goes back to those.
void set_editor_search_folders_for_tests(std::optional<EditorSearchFolders> folders);

// The saved path whenever one is saved, valid or not: the editor the user chose
// is never silently replaced by a detected one (callers refuse an invalid
// one). Without one, the first valid detected path, which is then saved to
// photoshop.json; else "".
std::string resolve_photoshop_executable();

// The first detected path that passes the path test, or "".
std::string first_detected_photoshop_path();

// The version key of a registry version name: its first four runs of decimal
// digits as numbers ("140.0.1" -> 140, 0, 1).
std::vector<unsigned long long> version_key(const std::string& version);

}  // namespace detail
}  // namespace fotaro::external_editor
