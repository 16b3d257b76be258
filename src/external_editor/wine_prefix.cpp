#include "external_editor/wine_prefix.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

void append_utf8(std::string& out, unsigned code) {
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The text between the quotes that open at text[start]; `end` is set past the
// closing quote. None when the quotes do not close.
std::optional<std::string> quoted_at(const std::string& text, std::size_t start, std::size_t& end) {
    if (start >= text.size() || text[start] != '"') return std::nullopt;
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            end = i + 1;
            return unescape_registry_text(text.substr(start + 1, i - start - 1));
        }
    }
    return std::nullopt;
}

// The key of a section line "[Software\\Adobe] 1670000000", unescaped.
std::optional<std::string> section_key(const std::string& line) {
    const std::size_t close = line.rfind(']');
    if (close == std::string::npos || close == 0) return std::nullopt;
    return unescape_registry_text(line.substr(1, close - 1));
}

// The text value of a line `"name"="text"` (or `"name"=str(2):"text"`) when its name is `wanted`.
std::optional<std::string> text_value(const std::string& line, const std::string& wanted) {
    std::size_t end = 0;
    auto name = quoted_at(line, 0, end);
    if (!name || lower_ascii(*name) != wanted || end >= line.size() || line[end] != '=') return std::nullopt;
    std::size_t start = end + 1;
    if (line.compare(start, 7, "str(2):") == 0) start += 7;
    return quoted_at(line, start, end);
}

void add_prefix(std::vector<fs::path>& prefixes, std::set<fs::path>& seen, const fs::path& candidate) {
    if (!is_folder(candidate)) return;
    std::error_code error;
    fs::path resolved = fs::canonical(candidate, error);
    if (!error && seen.insert(resolved).second) prefixes.push_back(candidate);
}

// Links dosdevices/<x>: of the prefix with the folders they lead to.
std::vector<std::pair<char, fs::path>> drive_links(const fs::path& prefix) {
    std::vector<std::pair<char, fs::path>> drives;
    std::error_code error;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        fs::path target = fs::canonical(prefix / "dosdevices" / (std::string(1, letter) + ":"), error);
        if (!error) drives.emplace_back(letter, target);
    }
    return drives;
}

}  // namespace

std::vector<fs::path> wine_prefixes() {
    std::vector<fs::path> prefixes;
    std::set<fs::path> seen;
    if (const char* configured = std::getenv("WINEPREFIX"); configured && *configured)
        add_prefix(prefixes, seen, configured);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return prefixes;
    add_prefix(prefixes, seen, fs::path(home) / ".wine");
    std::vector<fs::path> extra;
    std::error_code error;
    fs::directory_iterator entries(fs::path(home) / ".local/share/wineprefixes", error);
    for (; !error && entries != fs::directory_iterator() && extra.size() < MAX_EXTRA_PREFIXES; entries.increment(error))
        extra.push_back(entries->path());
    std::sort(extra.begin(), extra.end());
    for (const fs::path& candidate : extra) add_prefix(prefixes, seen, candidate);
    return prefixes;
}

std::string unescape_registry_text(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        if (next == 'x') {
            unsigned code = 0;
            std::size_t digits = 0;
            while (digits < 4 && i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                code = code * 16 + std::stoul(std::string(1, text[++i]), nullptr, 16);
                ++digits;
            }
            if (digits == 0)
                out.push_back('x');
            else
                append_utf8(out, code);
        } else if (next == 'n') {
            out.push_back('\n');
        } else if (next == 'r') {
            out.push_back('\r');
        } else if (next == 't') {
            out.push_back('\t');
        } else {
            out.push_back(next);  // \\ and \" and anything else stand for themselves
        }
    }
    return out;
}

std::vector<RegistryEntry> read_registry_subkeys(const fs::path& reg_file, const std::string& key,
                                                 const std::string& value_name) {
    std::vector<RegistryEntry> entries;
    std::error_code error;
    const auto size = fs::file_size(reg_file, error);
    if (error || size > MAX_REGISTRY_FILE_BYTES) return entries;
    std::ifstream in(reg_file, std::ios::binary);
    const std::string parent = lower_ascii(key) + "\\";
    const std::string wanted = lower_ascii(value_name);
    std::optional<std::string> subkey;  // the subkey of the section being read, if it is one of key's
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            subkey.reset();
            auto name = section_key(line);
            if (name && lower_ascii(*name).starts_with(parent)) {
                std::string rest = name->substr(parent.size());
                if (!rest.empty() && rest.find('\\') == std::string::npos) subkey = rest;
            }
        } else if (subkey && line.starts_with("\"")) {
            if (auto value = text_value(line, wanted)) entries.push_back({*subkey, *value});
        }
    }
    return entries;
}

std::optional<fs::path> find_child_ignoring_case(const fs::path& dir, const std::string& name) {
    std::error_code error;
    if (fs::exists(dir / name, error)) return dir / name;
    const std::string wanted = lower_ascii(name);
    fs::directory_iterator entries(dir, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        if (lower_ascii(entries->path().filename().string()) == wanted) return entries->path();
    }
    return std::nullopt;
}

std::optional<fs::path> unix_path_in_prefix(const fs::path& prefix, const std::string& windows_path) {
    if (windows_path.size() < 2 || windows_path[1] != ':' || !std::isalpha(static_cast<unsigned char>(windows_path[0])))
        return std::nullopt;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(windows_path[0])));
    fs::path path = prefix / "dosdevices" / (std::string(1, letter) + ":");
    std::error_code error;
    if (!fs::exists(path, error)) {
        if (letter != 'c' || !is_folder(prefix / "drive_c")) return std::nullopt;
        path = prefix / "drive_c";
    }
    std::string rest = windows_path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    for (const auto& part : fs::path(rest)) {
        const std::string text = part.string();
        if (text.empty() || text == "/" || text == ".") continue;
        auto child = find_child_ignoring_case(path, text);
        if (!child) return std::nullopt;
        path = *child;
    }
    return path;
}

std::string windows_path_in_prefix(const fs::path& prefix, const fs::path& file) {
    std::error_code error;
    fs::path full = fs::weakly_canonical(fs::absolute(file), error);
    if (error) full = fs::absolute(file);
    char letter = 'z';
    fs::path rest = full.relative_path();
    std::size_t best = 0;
    for (const auto& [drive, target] : drive_links(prefix)) {
        const std::string root = target.string();
        const std::string text = full.string();
        const bool holds = text == root || text.starts_with(root == "/" ? root : root + "/");
        if (holds && root.size() >= best) {
            best = root.size();
            letter = drive;
            rest = full.lexically_relative(target);
        }
    }
    std::string windows = std::string(1, static_cast<char>(std::toupper(letter))) + ":\\";
    std::string tail = rest == "." ? "" : rest.string();
    std::replace(tail.begin(), tail.end(), '/', '\\');
    return windows + tail;
}

std::optional<fs::path> prefix_of(const fs::path& program) {
    std::error_code error;
    fs::path dir = fs::absolute(program, error).parent_path();
    while (!dir.empty()) {
        if (fs::exists(dir / "system.reg", error) || is_folder(dir / "dosdevices")) return dir;
        if (dir == dir.root_path()) break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

}  // namespace fotaro::external_editor
