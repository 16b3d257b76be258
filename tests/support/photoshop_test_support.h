#pragma once
// What the bridge's tests build: environment variables set for a test, small
// executable scripts, and a Wine prefix holding Photoshop.
#include "external_editor/photoshop_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fotaro::external_editor::testing {

// Sets (or, with nullopt, removes) environment variables for its lifetime.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// For its lifetime detection looks for gimp and krita in `folder` alone (and
// ~/.local/share/flatpak/exports/bin): editors installed on the machine never show.
class ScopedEditorSearch {
public:
    explicit ScopedEditorSearch(const std::filesystem::path& folder) {
        detail::set_editor_search_folders_for_tests(EditorSearchFolders{folder.string(), folder / "no-system-exports"});
    }
    ~ScopedEditorSearch() { detail::set_editor_search_folders_for_tests(std::nullopt); }
    ScopedEditorSearch(const ScopedEditorSearch&) = delete;
    ScopedEditorSearch& operator=(const ScopedEditorSearch&) = delete;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A /bin/sh script with the body, executable by everyone.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A script that runs until a file named `quit` appears beside it, or the
// script itself goes (30 s at most).
inline std::filesystem::path write_waiting_script(const std::filesystem::path& path) {
    return write_script(path,
                        "i=0\n"
                        "while [ -e \"$0\" ] && [ ! -e \"$(dirname \"$0\")/quit\" ] && [ $i -lt 600 ]; do\n"
                        "  sleep 0.05; i=$((i+1))\n"
                        "done\n");
}

// A program name no other test uses at the same time: tests look for their
// editors in the process list by name.
inline std::string unique_program_name(const std::string& stem) {
    static int counter = 0;
    return stem + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A Wine prefix with drives c: and z: linked in dosdevices and three
// installations in drive_c/Program Files/Adobe: 2021 (registry 130.0), 2023
// (registry 140.0.1, and 140.0 under Wow6432Node, the same folder) and 2024
// (PHOTOSHOP.EXE, not in the registry). user.reg names a missing 150.0.
struct WinePrefix {
    std::filesystem::path photoshop_2021;
    std::filesystem::path photoshop_2023;
    std::filesystem::path photoshop_2024;
};

inline WinePrefix make_wine_prefix(const std::filesystem::path& prefix) {
    namespace fs = std::filesystem;
    const fs::path adobe = prefix / "drive_c/Program Files/Adobe";
    WinePrefix made{adobe / "Adobe Photoshop 2021/Photoshop.exe", adobe / "Adobe Photoshop 2023/Photoshop.exe",
                    adobe / "Adobe Photoshop 2024/PHOTOSHOP.EXE"};
    for (const fs::path& exe : {made.photoshop_2021, made.photoshop_2023, made.photoshop_2024}) write_text(exe, "MZ");
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("../drive_c", prefix / "dosdevices/c:");
    fs::create_symlink("/", prefix / "dosdevices/z:");
    write_text(prefix / "user.reg",
               "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
               "[Software\\\\Adobe\\\\Photoshop\\\\150.0] 1670000000\n"
               "\"ApplicationPath\"=\"C:\\\\Missing\\\\\"\n");
    write_text(prefix / "system.reg",
               "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n"
               "[Software\\\\Adobe\\\\Photoshop] 1670000000\n\n"
               "[Software\\\\Adobe\\\\Photoshop\\\\130.0] 1670000000\n#time=1d90000000000\n"
               "\"ApplicationPath\"=\"C:\\\\Program Files\\\\Adobe\\\\Adobe Photoshop 2021\\\\\"\n\n"
               "[Software\\\\Adobe\\\\Photoshop\\\\140.0.1] 1670000000\n#time=1d90000000000\n"
               "\"Other\"=dword:00000001\n"
               "\"ApplicationPath\"=\"c:\\\\program files\\\\ADOBE\\\\Adobe Photoshop 2023\\\\\"\n\n"
               "[Software\\\\Adobe\\\\Photoshop\\\\140.0.1\\\\Plugins] 1670000000\n"
               "\"ApplicationPath\"=\"C:\\\\Program Files\\\\Adobe\\\\Adobe Photoshop 2024\\\\\"\n\n"
               "[Software\\\\Wow6432Node\\\\Adobe\\\\Photoshop\\\\140.0] 1670000000\n"
               "\"ApplicationPath\"=\"C:\\\\Program Files\\\\Adobe\\\\Adobe Photoshop 2023\\\\\"\n");
    return made;
}

}  // namespace fotaro::external_editor::testing
