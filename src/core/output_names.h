#pragma once
// Names of the files the program writes for the user: safe names for saved
// results and paths that do not clash with what a folder already holds.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fotaro {

// Default file stem when neither the requested name nor the source gives one.
inline constexpr const char* DEFAULT_OUTPUT_STEM = "证件照";
// Longest stem, in characters (code points).
inline constexpr std::size_t MAX_OUTPUT_STEM_CHARACTERS = 100;
// Longest file name most file systems take, in bytes (100 Chinese characters are 300).
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
// Bytes kept free in a name for the "_2", "_3", ... of unique_output_name.
inline constexpr std::size_t UNIQUE_SUFFIX_BYTES = 8;

// A file name fit for any file system, from the name the interface asked for:
// only its last path component; the stem from it, else from source, else
// DEFAULT_OUTPUT_STEM; the extension of the output format when one is given
// (e.g. ".jpg"), else the requested one, else the source's, in lower case,
// where anything but .png, .jpg, .jpeg or .webp becomes .png. Characters
// Windows refuses become "_" (one per run), blanks and dots go from both ends,
// the stem is cut to MAX_OUTPUT_STEM_CHARACTERS and to whole UTF-8 characters
// that leave the name UNIQUE_SUFFIX_BYTES below MAX_FILE_NAME_BYTES, and a reserved device name
// (CON, NUL, COM1, ...) gets a "_" in front.
std::string safe_batch_output_name(const std::string& requested, const std::filesystem::path& source,
                                   const std::optional<std::string>& format_extension);

// directory / name when nothing of that name exists there, else the first free
// one of stem_2.ext, stem_3.ext, ... It only looks: a name it gives may be
// taken by someone else before it is used.
std::filesystem::path unique_output_path(const std::filesystem::path& directory, const std::string& name);

// The same search over names that `taken` reports as used.
std::string unique_output_name(const std::string& name, const std::function<bool(const std::string&)>& taken);

// The name split as its stem and extension (".png"); leading dots belong to
// the stem, so ".profile" has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name);

// The last component of a path written with "/" or "\".
std::string last_path_component(const std::string& path);

}  // namespace fotaro
