#include "app/opened_photo.h"

#include "core/atomic_file.h"
#include "core/generated_files.h"
#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/image_intake.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "update/post_update.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

Mutex opened_mutex;
std::optional<OpenedPhoto> waiting_photo GUARDED_BY(opened_mutex);

std::optional<OpenedPhoto> take_waiting_photo() {
    MutexLock lock(opened_mutex);
    std::optional<OpenedPhoto> photo = std::move(waiting_photo);
    waiting_photo.reset();
    return photo;
}

// The name the interface shows and names its outputs after: a converted photo
// is a JPEG from now on.
std::string handed_over_name(const OpenedPhoto& photo, const IntakePhoto& intake) {
    if (intake.source_format == intake.info.format) return photo.name;
    return fs::path(photo.name).replace_extension(".jpg").string();
}

void opened_photo_route(const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    std::optional<OpenedPhoto> photo = take_waiting_photo();
    if (!photo) {
        res.status = 204;
        return;
    }
    logger().info("handing the opened photo to the interface: " + photo->name);
    IntakePhoto intake = take_in_photo(std::move(photo->bytes));
    std::string type = intake.info.format;
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    res.set_header("X-Source-Format", intake.source_format);
    res.set_header("X-Photo-Name", percent_encode(handed_over_name(*photo, intake)));
    res.set_content(std::move(intake.bytes), "image/" + type);
}

}  // namespace

std::optional<OpenedPhoto> read_opened_photo(const fs::path& path) {
    std::string bytes;
    try {
        bytes = read_file_bytes(path, MAX_UPLOAD_BYTES);
    } catch (const FileTooLarge&) {
        logger().warning("not opening " + path.string() + ": larger than the photo limit");
        return std::nullopt;
    } catch (const std::exception& error) {
        logger().warning("not opening " + path.string() + ": " + error.what());
        return std::nullopt;
    }
    if (!starts_like_image(bytes)) {
        logger().warning("not opening " + path.string() + ": not an image file");
        return std::nullopt;
    }
    return OpenedPhoto{path.filename().string(), std::move(bytes)};
}

std::optional<fs::path> first_opened_photo_argument(const std::vector<std::string>& args) {
    bool only_files = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!only_files && arg == "--") {
            only_files = true;
            continue;
        }
        if (!only_files && arg.starts_with('-')) {
            const auto& valued = update::INTERNAL_OPTIONS_WITH_VALUE;
            if (std::find(valued.begin(), valued.end(), arg) != valued.end()) ++i;
            continue;
        }
        if (arg.empty()) continue;
        std::error_code error;
        fs::path path = fs::absolute(arg, error);
        if (!error && read_opened_photo(path)) return path;
    }
    return std::nullopt;
}

bool offer_opened_photo(const fs::path& path) {
    std::optional<OpenedPhoto> photo = read_opened_photo(path);
    if (!photo) return false;
    logger().info("photo to open: " + path.string());
    MutexLock lock(opened_mutex);
    waiting_photo = std::move(photo);
    return true;
}

void register_opened_photo_routes(HttpFrame& frame) { frame.get("/api/opened-photo", opened_photo_route); }

void clear_opened_photo_for_tests() { take_waiting_photo(); }

}  // namespace fotaro
