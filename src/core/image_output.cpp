#include "core/image_output.h"

#include "core/errors.h"
#include "core/image_check.h"
#include "core/image_colour.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "core/text.h"

#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <memory>

namespace fotaro {
namespace {

constexpr const char* MESSAGE_BAD_FORMAT = "图片输出格式无效";
constexpr const char* MESSAGE_BAD_SIZE = "输出图片过大或为空";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// 8-bit samples in sRGB or grey, alpha kept.
vips::VImage as_8bit(vips::VImage image) {
    const bool grey = image.interpretation() == VIPS_INTERPRETATION_B_W ||
                      image.interpretation() == VIPS_INTERPRETATION_GREY16 || image.bands() <= 2;
    if (image.format() != VIPS_FORMAT_UCHAR || image.bands() > 4)
        image = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

std::string png_bytes(const vips::VImage& decoded, std::optional<Resolution> dpi) {
    const vips::VImage image = as_8bit(decoded);
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> pixels(image.write_to_memory(&size), g_free);
    const PixelView view{static_cast<const unsigned char*>(pixels.get()), image.width(), image.height(), image.bands()};
    return encode_png(view, dpi, PNG_BEST_LEVEL);
}

std::string jpeg_bytes(const vips::VImage& decoded, std::optional<Resolution> dpi) {
    vips::VImage image = as_8bit(decoded);
    if (image.bands() == 2 || image.bands() == 4) image = image.flatten(vips::VImage::option()->set("background", 255));
    if (image.bands() == 1) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size,
                          vips::VImage::option()
                              ->set("Q", JPEG_OUTPUT_QUALITY)
                              ->set("optimize_coding", true)
                              ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                              ->set("strip", true));
    std::unique_ptr<void, decltype(&g_free)> owned(buffer, g_free);
    std::string_view jpeg(static_cast<const char*>(buffer), size);
    return dpi ? with_jfif_density(jpeg, *dpi) : std::string(jpeg);
}

}  // namespace

const ImageOutputFormat* find_image_output_format(std::string_view key) {
    for (const ImageOutputFormat& format : IMAGE_OUTPUT_FORMATS)
        if (format.key == key) return &format;
    return nullptr;
}

std::string normalize_image_output_format(const nlohmann::json& value, std::string_view default_format) {
    if (!value.is_string()) return std::string(default_format);
    const std::string key = lower_ascii(trim_white_space(value.get_ref<const std::string&>()));
    if (key == "png") return "png";
    if (key == "jpg" || key == "jpeg") return "jpg";
    return std::string(default_format);
}

std::string convert_image_bytes(std::string_view data, std::string_view format, std::optional<int> dpi) {
    const ImageOutputFormat* output = find_image_output_format(format);
    if (!output) throw InvalidValue(MESSAGE_BAD_FORMAT);
    const vips::VImage decoded = decode_viewable(data);
    std::optional<Resolution> resolution = read_stored_resolution(data);
    if (dpi) resolution = Resolution{double(*dpi), double(*dpi)};
    std::string out = output->key == "jpg" ? jpeg_bytes(decoded, resolution) : png_bytes(decoded, resolution);
    if (out.empty() || out.size() > MAX_RESULT_BYTES) throw InvalidValue(MESSAGE_BAD_SIZE);
    return out;
}

}  // namespace fotaro
