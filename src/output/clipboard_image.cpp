#include "output/clipboard_image.h"

#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/logging.h"
#include "platform/clipboard.h"

#include <vips/vips8>

#include <filesystem>
#include <system_error>

namespace fotaro::output {
namespace {

const char* const MESSAGE_NO_CLIPBOARD_IMAGE = "剪贴板里没有图片";

bool within_pixel_limit(const vips::VImage& image) {
    return static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) <= MAX_IMAGE_PIXELS;
}

// 8-bit sRGB, with its alpha when it has one.
std::string encode_png(vips::VImage image) {
    bool alpha = image.has_alpha();
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    image = image.extract_band(0, vips::VImage::option()->set("n", alpha ? 4 : 3));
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

std::optional<std::string> png_of_file(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    try {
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
