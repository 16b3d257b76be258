#include "external_editor/photoshop_images.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/generated_files.h"
#include "core/image_check.h"
#include "core/logging.h"
#include "core/output_names.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;

const char* const MESSAGE_UPLOAD_TOO_LARGE = "上传图片过大";
const char* const MESSAGE_UPLOAD_ENCODING = "上传图片编码无效";
const char* const MESSAGE_BAD_FILE_NAME = "图片文件名无效";
const char* const MESSAGE_NOT_A_RESULT = "只能用外部编辑器打开 Fotaro 的结果图片";
// Names tried when other files keep appearing under the free ones.
constexpr int MAX_UPLOAD_NAME_TRIES = 100;

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An absolute https address with a host and without user name or password.
bool is_plain_https_address(const std::string& address) {
    if (!lower_ascii(address.substr(0, 8)).starts_with("https://")) return false;
    const std::string rest = address.substr(8);
    const std::string authority = rest.substr(0, rest.find_first_of("/?#\\"));
    return !authority.empty() && authority.find('@') == std::string::npos && authority[0] != ':';
}

ImageSource download_source(const std::string& address) {
    const std::string cached = download_and_cache_image(address);
    if (cached.empty()) return {};  // the download logged its warning
    std::error_code error;
    const fs::path file(cached);
    if (!is_within(file, storage_paths().cache_dir) || !fs::is_regular_file(file, error)) {
        logger().warning("Cached Photoshop image is missing or outside cache/: " + cached);
        return {};
    }
    return {file, result_image_address(file.filename().string())};
}

// Writes bytes to a file that must not exist yet; false when it does.
bool write_new_file(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error(path.string() + ": " + reason);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(path.c_str());
        throw std::runtime_error(path.string() + ": " + reason);
    }
    return true;
}

// A full path (never an option) of a regular file of at most MAX_RESULT_BYTES in results/ or cache/.
bool is_result_file(const fs::path& resolved) {
    if (!resolved.is_absolute() || resolved.string().starts_with("-")) return false;
    const StoragePaths& storage = storage_paths();
    if (!is_within(resolved, storage.results_dir) && !is_within(resolved, storage.cache_dir)) return false;
    std::error_code error;
    if (!fs::is_regular_file(resolved, error)) return false;
    const auto size = fs::file_size(resolved, error);
    return !error && size <= MAX_RESULT_BYTES;
}

}  // namespace

ImageSource resolve_photoshop_image_source(const std::string& address, const std::optional<std::string>& request_host) {
    if (auto file = resolve_generated_file_from_url(address, request_host)) return {*file, std::nullopt};
    if (!is_plain_https_address(address)) return {};
    return download_source(address);
}

std::string decode_photoshop_upload_image(const nlohmann::json& image_b64) {
    if (!image_b64.is_string() || image_b64.get_ref<const std::string&>().size() > MAX_UPLOAD_TEXT_CHARACTERS)
        throw InvalidValue(MESSAGE_UPLOAD_TOO_LARGE);
    auto bytes = base64_decode(image_b64.get_ref<const std::string&>());
    if (!bytes) throw InvalidValue(MESSAGE_UPLOAD_ENCODING);
    // Crops may be small: no smallest side.
    validate_image_bytes(*bytes, MAX_UPLOAD_BYTES, 1);
    return *bytes;
}

std::string photoshop_upload_filename(const nlohmann::json& requested) {
    if (!requested.is_string()) return DEFAULT_UPLOAD_NAME;
    std::string name(trim_white_space(requested.get_ref<const std::string&>()));
    std::replace(name.begin(), name.end(), '\\', '/');
    name = last_path_component(name);
    const std::string extension = lower_ascii(split_extension(name).second);
    if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") return DEFAULT_UPLOAD_NAME;
    return safe_batch_output_name(name, DEFAULT_UPLOAD_NAME, std::nullopt);
}

fs::path editor_image_argument(const fs::path& image) {
    std::error_code error;
    const fs::path resolved = fs::canonical(image, error);
    if (error || !is_result_file(resolved)) throw InvalidValue(MESSAGE_NOT_A_RESULT);
    std::string bytes;
    try {
        bytes = read_file_bytes(resolved);
    } catch (const std::exception&) {
        throw InvalidValue(MESSAGE_NOT_A_RESULT);
    }
    // Results may be small crops: no smallest side.
    validate_image_bytes(bytes, MAX_RESULT_BYTES, 1);
    return resolved;
}

fs::path store_photoshop_upload(const std::string& name, const std::string& bytes) {
    const fs::path cache_dir = storage_paths().cache_dir;
    create_private_directory(cache_dir);
    for (int attempt = 0; attempt < MAX_UPLOAD_NAME_TRIES; ++attempt) {
        const fs::path path = unique_output_path(cache_dir, name);
        if (!is_within(path, cache_dir)) throw InvalidValue(MESSAGE_BAD_FILE_NAME);
        if (write_new_file(path, bytes)) return path;
    }
    throw std::runtime_error("no free file name for " + name);
}

}  // namespace fotaro::external_editor
