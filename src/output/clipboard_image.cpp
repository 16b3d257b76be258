#include "output/clipboard_image.h"

#include "core/atomic_file.h"
#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/image_colour.h"
#include "core/image_intake.h"
#include "core/logging.h"
#include "platform/clipboard.h"

#include <vips/vips8>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fotaro::output {
namespace {

const char* const MESSAGE_NO_CLIPBOARD_IMAGE = "剪贴板里没有图片";

bool within_pixel_limit(const vips::VImage& image) {
    return static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) <= MAX_IMAGE_PIXELS;
}

// 8-bit sRGB, upright, with its alpha when it has one (core/image_colour.h).
std::string encode_png(vips::VImage image) {
    image = viewable_image(image);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".png", &buffer, &size);
    std::string png(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return png;
}

// The image at the front of the data, or none when it is not one we take.
std::optional<std::string> png_of(vips::VImage image) {
    if (!within_pixel_limit(image)) return std::nullopt;
    return encode_png(image);
}

// Enough of a file's start to tell its format.
std::string head_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string head(64, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return head;
}

// A HEIC, HEIF, AVIF or TIFF file taken in like any photo the user gives (so it
// comes out upright, within the upload limits); nullopt when it is refused or
// cannot be read.
std::optional<std::string> png_of_phone_photo(const std::string& path) {
    try {
        const IntakePhoto photo = take_in_photo(read_file_bytes(path, MAX_UPLOAD_BYTES));
        return png_of(vips::VImage::new_from_buffer(photo.bytes, ""));
    } catch (const std::exception&) {
        return std::nullopt;  // refused, too large or unreadable: the next file may do
    }
}

std::optional<std::string> png_of_file(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    try {
        if (!convertible_format_of(head_of(path)).empty()) return png_of_phone_photo(path);
        return png_of(
            vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)));
    } catch (const vips::VError&) {
        return std::nullopt;  // not an image: the next file may be one
    }
}

}  // namespace

std::optional<std::string> read_clipboard_image_bytes() {
    try {
        platform::ClipboardOffer offer = platform::read_clipboard();
        if (!offer.png.empty()) return png_of(vips::VImage::new_from_buffer(offer.png, ""));
        for (const std::string& file : offer.files)
            if (auto png = png_of_file(file)) return png;
        return std::nullopt;
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to read the clipboard: ") + error.what());
        return std::nullopt;
    }
}

void register_clipboard_route(HttpFrame& frame) {
    frame.get("/api/clipboard-image", [](const Request&, Response& res) {
        std::optional<std::string> png = read_clipboard_image_bytes();
        if (!png) return send_error(res, 404, MESSAGE_NO_CLIPBOARD_IMAGE);
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(*png), "image/png");
    });
}

}  // namespace fotaro::output
