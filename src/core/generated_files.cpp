#include "core/generated_files.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/image_check.h"
#include "core/logging.h"
#include "core/result_cache.h"
#include "core/storage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> RESULT_ADDRESS_PREFIXES = {"/api/result-image/", "/api/download-image/",
                                                                     "/api/download/"};

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// The scheme of an address ("http" of "http://..."), empty when it has none.
std::string scheme_of(std::string_view address) {
    if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return "";
    std::size_t end = 1;
    while (end < address.size() && (std::isalnum(static_cast<unsigned char>(address[end])) || address[end] == '+' ||
                                    address[end] == '-' || address[end] == '.'))
        ++end;
    if (end == address.size() || address[end] != ':') return "";
    return lower_ascii(address.substr(0, end));
}

struct AddressParts {
    std::string scheme;
    std::optional<std::string> authority;  // user info, host and port, when "//" is present
    std::string path;
};

AddressParts split_address(std::string_view address) {
    AddressParts parts;
    parts.scheme = scheme_of(address);
    std::string_view rest = address.substr(parts.scheme.empty() ? 0 : parts.scheme.size() + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.substr(0, 2) == "//") {
        std::size_t end = rest.find('/', 2);
        parts.authority = std::string(rest.substr(2, end == std::string_view::npos ? rest.npos : end - 2));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    parts.path = std::string(rest);
    return parts;
}

bool authority_allowed(const AddressParts& parts, const std::optional<std::string>& request_host) {
    if (parts.scheme != "http" && parts.scheme != "https") return false;
    if (!parts.authority || parts.authority->find('@') != std::string::npos) return false;
    return request_host && !request_host->empty() && lower_ascii(*parts.authority) == lower_ascii(*request_host);
}

std::optional<fs::path> existing_file_within(const fs::path& dir, const std::string& name) {
    std::error_code error;
    fs::path candidate = fs::weakly_canonical(fs::absolute(dir / name, error), error);
    if (error || !is_within(candidate, dir)) return std::nullopt;
    if (!fs::is_regular_file(candidate, error)) return std::nullopt;
    return candidate;
}

}  // namespace

std::string read_result_image(const std::string& address, const std::optional<std::string>& request_host) {
    const auto file = resolve_generated_file_from_url(address, request_host);
    if (!file) throw InvalidValue("找不到该结果图片");
    std::error_code error;
    const auto size = std::filesystem::file_size(*file, error);
    if (error) throw InvalidValue("找不到该结果图片");
    if (size > MAX_RESULT_BYTES) throw InvalidValue(MESSAGE_RESULT_TOO_LARGE);
    std::string bytes = read_file_bytes(*file);
    validate_image_bytes(bytes, MAX_RESULT_BYTES);
    return bytes;
}

std::string percent_encode(std::string_view text) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return encoded;
}

std::string result_image_address(const std::string& file_name) {
    return "/api/result-image/" + percent_encode(file_name);
}

std::string download_image_address(const std::string& file_name) {
    return "/api/download-image/" + percent_encode(file_name);
}

std::optional<fs::path> resolve_generated_file(const std::string& name) {
    // A NUL would cut the name short when it reaches the system.
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    const StoragePaths& paths = storage_paths();
    for (const fs::path& dir : {paths.results_dir, paths.cache_dir})
        if (auto found = existing_file_within(dir, name)) return found;
    return std::nullopt;
}

std::optional<fs::path> resolve_generated_file_from_url(const std::string& address,
                                                        const std::optional<std::string>& request_host) {
    if (address.empty()) return std::nullopt;
    AddressParts parts = split_address(address);
    if ((!parts.scheme.empty() || parts.authority) && !authority_allowed(parts, request_host)) return std::nullopt;
    std::string lowered = lower_ascii(parts.path);
    if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos) return std::nullopt;
    std::string path = percent_decode(parts.path);
    std::replace(path.begin(), path.end(), '\\', '/');
    for (std::string_view prefix : RESULT_ADDRESS_PREFIXES) {
        if (!path.starts_with(prefix)) continue;
        std::string name = path.substr(prefix.size());
        if (name.empty()) return std::nullopt;
        return resolve_generated_file(name);
    }
    return std::nullopt;
}

void remove_file_quietly(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        logger().warning("Failed to remove temporary file: " + path.string());
}

}  // namespace fotaro
