#include "generation/preset_routes.h"

#include "core/errors.h"
#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/logging.h"
#include "core/outbound_http.h"
#include "core/public_url.h"
#include "core/storage.h"
#include "generation/preset_image_cache.h"
#include "generation/presets.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

constexpr const char* LOCAL_PREVIEW_PREFIX = "/static/previews/";
constexpr std::chrono::seconds PREVIEW_DOWNLOAD_TIMEOUT{30};

PresetImageCache preview_cache;

// A remote picture larger than MAX_UPLOAD_BYTES: answered 400, unlike the
// other download failures.
class PreviewTooLarge : public std::runtime_error {
public:
    PreviewTooLarge() : std::runtime_error(MESSAGE_PREVIEW_TOO_LARGE) {}
};

// The relay's answers carry the type it chose and forbid the browser to guess another.
void send_picture(Response& res, const std::string& bytes, const std::string& mime) {
    res.set_content(bytes, mime);
    res.set_header("X-Content-Type-Options", "nosniff");
}

std::string local_preview_type(const fs::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (extension == ".png") return "image/png";
    if (extension == ".webp") return "image/webp";
    return "image/jpeg";
}

// The file a /static/previews/ address names, when it is a regular file inside previews/.
std::optional<fs::path> local_preview_file(const std::string& url) {
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
    const fs::path static_dir = preset_static_dir();
    std::error_code error;
    const fs::path file = fs::weakly_canonical(static_dir / url.substr(std::string("/static/").size()), error);
    if (error || !is_within(file, static_dir / "previews") || !fs::is_regular_file(file, error)) return std::nullopt;
    return file;
}

// The type of the detected format: the remote Content-Type is not trusted, since
// a file may pass the image check and still read as a page.
std::string image_type(const ImageInfo& info) {
    if (info.format == "PNG") return "image/png";
    if (info.format == "WEBP") return "image/webp";
    return "image/jpeg";
}

// Downloads a remote preview, checks it and stores it in the cache.
CachedPicture fetch_preview(const std::string& url) {
    HttpResponse response = safe_remote_get(create_session(false), url, PREVIEW_DOWNLOAD_TIMEOUT);
    auto bytes = std::make_shared<std::string>(response.read(MAX_UPLOAD_BYTES + 1));
    response.close();
    if (bytes->size() > MAX_UPLOAD_BYTES) throw PreviewTooLarge();
    const std::string mime = image_type(validate_image_bytes(*bytes, MAX_UPLOAD_BYTES));
    preview_cache.store(url, bytes, mime);
    return CachedPicture{std::move(bytes), mime, 0};
}

void send_preset_image(const Request& req, Response& res) {
    const std::string url = req.get_param_value("url");
    if (url.empty()) throw InvalidValue(MESSAGE_MISSING_URL);
    if (url.rfind(LOCAL_PREVIEW_PREFIX, 0) == 0) {
        if (auto file = local_preview_file(url)) {
            send_file(req, res, *file, local_preview_type(*file));
            res.set_header("X-Content-Type-Options", "nosniff");
            return;
        }
        logger().warning("Local preview not found: " + (preset_static_dir().parent_path() / url.substr(1)).string());
    }
    if (auto cached = preview_cache.find(url)) return send_picture(res, *cached->data, cached->mime);
    if (!catalogue_preview_urls(*preset_catalogue()).contains(url))
        return send_error(res, 403, MESSAGE_PREVIEW_NOT_LISTED);
    try {
        CachedPicture picture = fetch_preview(url);
        send_picture(res, *picture.data, picture.mime);
    } catch (const std::exception& error) {
        logger().warning("Failed to proxy preset image: " + url + " - " + error.what());
        send_error(res, dynamic_cast<const PreviewTooLarge*>(&error) ? 400 : 500, error.what());
    }
}

}  // namespace

void register_preset_routes(HttpFrame& frame) {
    frame.get("/api/presets", [](const Request&, Response& res) { send_json(res, *preset_catalogue()); });
    frame.get("/api/presets/([^/]+)", [](const Request& req, Response& res) {
        send_json(res, category_answer(*preset_catalogue(), req.matches[1].str()));
    });
    frame.get("/api/options",
              [](const Request&, Response& res) { send_json(res, options_answer(*preset_catalogue())); });
    frame.get("/api/preset-image", send_preset_image);
}

void clear_preset_image_cache_for_tests() { preview_cache.clear(); }

}  // namespace fotaro::generation
