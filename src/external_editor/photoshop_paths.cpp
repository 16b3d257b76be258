#include "external_editor/photoshop_paths.h"

#include "core/logging.h"
#include "external_editor/photoshop_config.h"
#include "external_editor/wine_prefix.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;

const char* const PHOTOSHOP_PROGRAM = "Photoshop.exe";
const char* const PHOTOSHOP_KEY = "Software\\Adobe\\Photoshop";
const char* const PHOTOSHOP_KEY_32_BIT = "Software\\Wow6432Node\\Adobe\\Photoshop";
const char* const APPLICATION_PATH = "ApplicationPath";
const char* const PROGRAM_FOLDERS[] = {"C:\\Program Files", "C:\\Program Files (x86)"};
const char* const NATIVE_EDITORS[] = {"gimp", "krita"};
const char* const FLATPAK_EDITORS[] = {"org.gimp.GIMP", "org.kde.krita"};
const char* const SYSTEM_FLATPAK_EXPORTS = "/var/lib/flatpak/exports/bin";

std::mutex search_folders_mutex;
std::optional<EditorSearchFolders> test_search_folders;  // guarded by search_folders_mutex

// Programs that run their file argument, or another program named by it:
// shells, script interpreters, and launchers and wrappers.
const std::set<std::string, std::less<>> INTERPRETERS = {
    // shells
    "sh",
    "ash",
    "bash",
    "rbash",
    "dash",
    "zsh",
    "ksh",
    "mksh",
    "pdksh",
    "oksh",
    "lksh",
    "yash",
    "posh",
    "csh",
    "tcsh",
    "fish",
    "elvish",
    "nu",
    "xonsh",
    "rc",
    "es",
    "busybox",
    "toybox",
    "pwsh",
    "powershell",
    // script interpreters
    "python",
    "pypy",
    "perl",
    "ruby",
    "irb",
    "jruby",
    "node",
    "nodejs",
    "deno",
    "bun",
    "php",
    "php-cgi",
    "lua",
    "luajit",
    "texlua",
    "tclsh",
    "wish",
    "expect",
    "awk",
    "gawk",
    "mawk",
    "nawk",
    "sed",
    "dc",
    "bc",
    "m4",
    "guile",
    "racket",
    "sbcl",
    "clisp",
    "ecl",
    "ocaml",
    "julia",
    "r",
    "rscript",
    "java",
    "jshell",
    "groovy",
    "scala",
    "kotlin",
    "erl",
    "escript",
    "elixir",
    "iex",
    "qjs",
    "js",
    "rhino",
    "tcc",
    "gnuplot",
    "octave",
    "osascript",
    "mono",
    "dotnet",
    "gdb",
    "lldb",
    // launchers and wrappers of other programs
    "env",
    "xargs",
    "nohup",
    "nice",
    "ionice",
    "timeout",
    "stdbuf",
    "setsid",
    "chroot",
    "sudo",
    "doas",
    "su",
    "pkexec",
    "runuser",
    "strace",
    "ltrace",
    "valgrind",
    "time",
    "exec",
    "command",
    "flock",
    "watch",
    "script",
    "taskset",
    "chrt",
    "unshare",
    "nsenter",
    "firejail",
    "bwrap",
    "systemd-run",
    "dbus-launch",
    "run-parts",
    "start-stop-daemon",
    "xterm",
    "x-terminal-emulator",
    "wine",
    "wine64",
    "wineconsole",
    "winedbg",
    "proton",
};
// Name beginnings of interpreter families with suffixes of their own (python3-dbg, ld-linux-x86-64.so.2).
const char* const INTERPRETER_PREFIXES[] = {"python", "pypy", "perl",     "ruby",  "php",     "lua",
                                            "tclsh",  "node", "ld-linux", "ld.so", "ld-musl", "qemu-"};

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "python3.12" -> "python": lower case, without the trailing digits and version marks.
std::string program_family(const fs::path& program) {
    std::string name = lower_ascii(program.filename().string());
    const std::size_t end = name.find_last_not_of("0123456789.-_");
    return end == std::string::npos ? name : name.substr(0, end + 1);
}

bool is_interpreter_name(const fs::path& program) {
    const std::string name = lower_ascii(program.filename().string());
    if (INTERPRETERS.contains(program_family(program))) return true;
    return std::any_of(std::begin(INTERPRETER_PREFIXES), std::end(INTERPRETER_PREFIXES),
                       [&](const char* prefix) { return name.starts_with(prefix); });
}

// Paths in the order found, each once without regard to case.
class PathList {
public:
    void add(const fs::path& path) {
        if (seen_.insert(lower_ascii(path.string())).second) paths_.push_back(path.string());
    }
    std::vector<std::string> take() { return std::move(paths_); }

private:
    std::vector<std::string> paths_;
    std::set<std::string> seen_;
};

// Installation folders (Windows form) from the prefix's registry, newest version first.
std::vector<std::string> registry_folders(const fs::path& prefix) {
    std::vector<RegistryEntry> entries = read_registry_subkeys(prefix / "user.reg", PHOTOSHOP_KEY, APPLICATION_PATH);
    for (const char* key : {PHOTOSHOP_KEY, PHOTOSHOP_KEY_32_BIT}) {
        auto found = read_registry_subkeys(prefix / "system.reg", key, APPLICATION_PATH);
        entries.insert(entries.end(), found.begin(), found.end());
    }
    std::stable_sort(entries.begin(), entries.end(), [](const RegistryEntry& a, const RegistryEntry& b) {
        return detail::version_key(a.subkey) > detail::version_key(b.subkey);
    });
    std::vector<std::string> folders;
    for (const RegistryEntry& entry : entries) {
        if (!entry.value.empty()) folders.push_back(entry.value);
    }
    return folders;
}

// Adobe\Adobe Photoshop* folders under the usual program folders of the prefix, by name, last first.
std::vector<fs::path> usual_folders(const fs::path& prefix) {
    std::vector<fs::path> folders;
    for (const char* root : PROGRAM_FOLDERS) {
        auto adobe = unix_path_in_prefix(prefix, std::string(root) + "\\Adobe");
        if (!adobe) continue;
        std::vector<fs::path> found;
        std::error_code error;
        fs::directory_iterator entries(*adobe, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            if (lower_ascii(entries->path().filename().string()).starts_with("adobe photoshop"))
                found.push_back(entries->path());
        }
        std::sort(found.rbegin(), found.rend());
        folders.insert(folders.end(), found.begin(), found.end());
    }
    return folders;
}

void add_program_in(PathList& paths, const std::optional<fs::path>& folder) {
    if (!folder) return;
    auto program = find_child_ignoring_case(*folder, PHOTOSHOP_PROGRAM);
    std::error_code error;
    if (!program || !fs::is_regular_file(*program, error)) return;
    fs::path resolved = fs::canonical(*program, error);
    if (!error) paths.add(resolved);
}

void add_wine_photoshops(PathList& paths) {
    for (const fs::path& prefix : wine_prefixes()) {
        for (const std::string& folder : registry_folders(prefix))
            add_program_in(paths, unix_path_in_prefix(prefix, folder));
        for (const fs::path& folder : usual_folders(prefix)) add_program_in(paths, folder);
    }
}

// $PATH and the system's flatpak exports, unless a test named its own.
EditorSearchFolders editor_search_folders() {
    const std::lock_guard lock(search_folders_mutex);
    if (test_search_folders) return *test_search_folders;
    const char* search = std::getenv("PATH");
    return {search ? search : "", SYSTEM_FLATPAK_EXPORTS};
}

std::optional<fs::path> find_on_path(const std::string& rest, const std::string& name) {
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        const std::string dir = rest.substr(start, end - start);
        if (!dir.empty() && is_valid_photoshop_path((fs::path(dir) / name).string())) return fs::path(dir) / name;
        start = end + 1;
    }
    return std::nullopt;
}

void add_native_editors(PathList& paths) {
    const EditorSearchFolders folders = editor_search_folders();
    for (const char* name : NATIVE_EDITORS) {
        if (auto found = find_on_path(folders.path, name)) paths.add(fs::absolute(*found));
    }
    std::vector<fs::path> export_dirs;
    if (const char* home = std::getenv("HOME"); home && *home)
        export_dirs.push_back(fs::path(home) / ".local/share/flatpak/exports/bin");
    export_dirs.push_back(folders.system_exports);
    for (const char* name : FLATPAK_EDITORS) {
        for (const fs::path& dir : export_dirs) {
            if (is_valid_photoshop_path((dir / name).string())) paths.add(dir / name);
        }
    }
}

fs::path default_wine_prefix() {
    if (const char* configured = std::getenv("WINEPREFIX"); configured && *configured) return configured;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".wine";
}

}  // namespace

bool is_windows_program(const fs::path& path) { return lower_ascii(path.extension().string()) == ".exe"; }

bool is_script_interpreter(const fs::path& program) {
    if (is_interpreter_name(program)) return true;
    std::error_code error;
    const fs::path resolved = fs::canonical(program, error);
    return !error && is_interpreter_name(resolved);
}

bool is_valid_photoshop_path(const std::string& path) {
    try {
        // A relative name would be looked up on PATH, or in whatever folder the service runs in.
        if (path.empty() || !fs::path(path).is_absolute()) return false;
        const fs::path file(path);
        std::error_code error;
        if (!fs::exists(file, error)) return false;
        if (is_windows_program(file))
            return lower_ascii(file.filename().string()).find("photoshop") != std::string::npos;
        const std::string extension = lower_ascii(file.extension().string());
        if (extension == ".bat" || extension == ".cmd") return false;
        return fs::is_regular_file(file, error) && ::access(path.c_str(), X_OK) == 0 && !is_script_interpreter(file);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> find_photoshop_paths() {
    PathList paths;
    add_wine_photoshops(paths);
    add_native_editors(paths);
    return paths.take();
}

EditorCommand editor_command(const fs::path& editor, const fs::path& image) {
    if (!is_windows_program(editor)) return {{editor.string(), image.string()}, {}};
    const fs::path prefix = prefix_of(editor).value_or(default_wine_prefix());
    return {{"wine", editor.string(), windows_path_in_prefix(prefix, image)}, {{"WINEPREFIX", prefix.string()}}};
}

namespace detail {

void set_editor_search_folders_for_tests(std::optional<EditorSearchFolders> folders) {
    const std::lock_guard lock(search_folders_mutex);
    test_search_folders = std::move(folders);
}

std::vector<unsigned long long> version_key(const std::string& version) {
    std::vector<unsigned long long> key;
    std::size_t i = 0;
    while (i < version.size() && key.size() < 4) {
        if (!std::isdigit(static_cast<unsigned char>(version[i]))) {
            ++i;
            continue;
        }
        unsigned long long number = 0;
        for (; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
            // Absurdly long digit runs stay at the largest value rather than wrapping.
            number = number > 1'000'000'000'000'000ULL ? number : number * 10 + (version[i] - '0');
        }
        key.push_back(number);
    }
    return key;
}

std::string first_detected_photoshop_path() {
    for (const std::string& path : find_photoshop_paths()) {
        if (is_valid_photoshop_path(path)) return path;
    }
    return "";
}

std::string resolve_photoshop_executable() {
    const PhotoshopConfig config = photoshop_config();
    const std::string saved = config.load();
    if (!saved.empty()) return saved;
    const std::string detected = first_detected_photoshop_path();
    if (detected.empty()) return "";
    try {
        config.save(detected);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to save the detected Photoshop path: ") + error.what());
    }
    return detected;
}

}  // namespace detail
}  // namespace fotaro::external_editor
