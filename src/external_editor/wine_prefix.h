#pragma once
// Windows programs under Wine: the prefixes (a Windows installation each, with
// its registry files and drive folders) and the translation of paths between
// the Windows form and this machine's. File names are matched without regard
// to case, as Wine does.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::external_editor {

// Registry files larger than this are not read.
inline constexpr std::uintmax_t MAX_REGISTRY_FILE_BYTES = 268435456;
// Prefixes looked at inside ~/.local/share/wineprefixes.
inline constexpr std::size_t MAX_EXTRA_PREFIXES = 64;

// The existing prefixes: $WINEPREFIX, ~/.wine, then each folder of
// ~/.local/share/wineprefixes (by name), each once.
std::vector<std::filesystem::path> wine_prefixes();

// A subkey of a registry key with one of its text values.
struct RegistryEntry {
    std::string subkey;  // e.g. "140.0"
    std::string value;
};

// The direct subkeys of `key` (e.g. "Software\Adobe\Photoshop", matched without
// regard to case) in a Wine registry file, in file order, with their text value
// `value_name`; subkeys without it are left out. A file that cannot be read
// gives nothing.
std::vector<RegistryEntry> read_registry_subkeys(const std::filesystem::path& reg_file, const std::string& key,
                                                 const std::string& value_name);

// A quoted registry text (without its quotes) with \\, \" and \x<hex> undone.
std::string unescape_registry_text(const std::string& text);

// The file a Windows path (e.g. "C:\Program Files\x.exe") names in the prefix:
// the drive through dosdevices/<x>: (drive_c when there is no such link), each
// part matched without regard to case. None when the drive or a part is missing.
std::optional<std::filesystem::path> unix_path_in_prefix(const std::filesystem::path& prefix,
                                                         const std::string& windows_path);

// The Windows form of a file on this machine in the prefix, through the drive
// link that holds it most closely (with the usual z: -> / that gives
// "Z:\home\..."). Without a fitting link, Z: with the full path.
std::string windows_path_in_prefix(const std::filesystem::path& prefix, const std::filesystem::path& file);

// The prefix a Windows program lies in: the nearest folder above it holding a
// system.reg or a dosdevices folder.
std::optional<std::filesystem::path> prefix_of(const std::filesystem::path& program);

// The child of dir named `name` without regard to case (the exact name first).
std::optional<std::filesystem::path> find_child_ignoring_case(const std::filesystem::path& dir,
                                                              const std::string& name);

}  // namespace fotaro::external_editor
