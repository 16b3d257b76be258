#include "support/phone_photos.h"

namespace fotaro::testing {
namespace {

const char* suffix_of(PhoneFormat format) {
    switch (format) {
        case PhoneFormat::heic:
            return ".heic[compression=hevc]";
        case PhoneFormat::avif:
            return ".avif[compression=av1]";
        case PhoneFormat::tiff:
            return ".tif[compression=deflate]";
    }
    return "";
}

}  // namespace

const char* name_of(PhoneFormat format) {
    switch (format) {
        case PhoneFormat::heic:
            return "HEIC";
        case PhoneFormat::avif:
            return "AVIF";
        case PhoneFormat::tiff:
            return "TIFF";
    }
    return "";
}

vips::VImage plain_image(int width, int height, std::array<int, 3> rgb) {
    return vips::VImage::black(width, height)
        .new_from_image({double(rgb[0]), double(rgb[1]), double(rgb[2])})
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string encode_as(const vips::VImage& image, PhoneFormat format) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix_of(format), &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

}  // namespace fotaro::testing
