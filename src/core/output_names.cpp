#include "core/output_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> ALLOWED_EXTENSIONS = {".png", ".jpg", ".jpeg", ".webp"};

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool is_reserved_device_name(const std::string& base) {
    static const std::array<std::string_view, 4> plain = {"AUX", "CON", "NUL", "PRN"};
    std::string upper = upper_ascii(base);
    if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool is_refused_character(unsigned char c) {
    return c < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

// Every run of refused characters becomes one "_".
std::string replace_refused_runs(const std::string& stem) {
    std::string replaced;
    bool in_run = false;
    for (unsigned char c : stem) {
        if (is_refused_character(c)) {
            if (!in_run) replaced.push_back('_');
            in_run = true;
        } else {
            replaced.push_back(static_cast<char>(c));
            in_run = false;
        }
    }
    return replaced;
}

std::string strip_blanks_and_dots(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" .");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" .") - begin + 1);
}

// Bytes of the UTF-8 sequence starting at text[at], or 1 when no well-formed
// sequence starts there (such a byte then counts as one character).
std::size_t sequence_length(std::string_view text, std::size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    if (at + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    return length;
}

// The first `limit` characters, never cutting a character's bytes apart.
std::string cut_to_characters(const std::string& text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count) at += sequence_length(text, at);
    return text.substr(0, at);
}

// The longest start of text of at most `limit` bytes, never cutting a character's bytes apart.
std::string cut_to_bytes(const std::string& text, std::size_t limit) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = at + sequence_length(text, at);
        if (next > limit) break;
        at = next;
    }
    return text.substr(0, at);
}

std::string output_extension(const std::string& requested_extension, const fs::path& source,
                             const std::optional<std::string>& format_extension) {
    std::string extension;
    if (format_extension) {
        extension = *format_extension;
    } else {
        extension = lower_ascii(requested_extension);
        if (extension.empty()) extension = lower_ascii(split_extension(source.filename().string()).second);
        if (extension.empty()) extension = ".png";
    }
    bool allowed =
        std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), extension) != ALLOWED_EXTENSIONS.end();
    return allowed ? extension : ".png";
}

// extension_bytes: of the extension that will follow the stem.
std::string safe_stem(std::string stem, std::size_t extension_bytes) {
    stem = strip_blanks_and_dots(replace_refused_runs(stem));
    stem = cut_to_characters(stem, MAX_OUTPUT_STEM_CHARACTERS);
    // One byte for the "_" a device name may get in front.
    stem = cut_to_bytes(stem, MAX_FILE_NAME_BYTES - UNIQUE_SUFFIX_BYTES - extension_bytes - 1);
    stem = strip_blanks_and_dots(stem);
    if (stem.empty()) return DEFAULT_OUTPUT_STEM;
    if (is_reserved_device_name(stem.substr(0, stem.find('.')))) stem.insert(0, "_");
    return stem;
}

}  // namespace

std::pair<std::string, std::string> split_extension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    std::size_t first_other = name.find_first_not_of('.');
    if (dot == std::string::npos || first_other == std::string::npos || dot < first_other) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string last_path_component(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string safe_batch_output_name(const std::string& requested, const fs::path& source,
                                   const std::optional<std::string>& format_extension) {
    auto [stem, extension] = split_extension(last_path_component(requested));
    if (stem.empty()) stem = split_extension(source.filename().string()).first;
    if (stem.empty()) stem = DEFAULT_OUTPUT_STEM;
    const std::string output = output_extension(extension, source, format_extension);
    return safe_stem(stem, output.size()) + output;
}

std::string unique_output_name(const std::string& name, const std::function<bool(const std::string&)>& taken) {
    std::string candidate = name;
    auto [stem, extension] = split_extension(name);
    for (int number = 2; taken(candidate); ++number) candidate = stem + "_" + std::to_string(number) + extension;
    return candidate;
}

fs::path unique_output_path(const fs::path& directory, const std::string& name) {
    return directory / unique_output_name(name, [&](const std::string& candidate) {
               std::error_code error;
               return fs::exists(fs::symlink_status(directory / candidate, error));
           });
}

}  // namespace fotaro
