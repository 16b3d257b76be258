#include "support/colour_photos.h"

#include "support/phone_photos.h"

#include <cmath>

namespace fotaro::testing {
namespace {

constexpr int WIDTH = 160;
constexpr int HEIGHT = 200;
constexpr const char* CMYK_PROFILE = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
constexpr const char* ADOBE_RGB_PROFILE = "/usr/share/color/icc/ghostscript/a98.icc";

vips::VImage halves(std::array<int, 3> top, std::array<int, 3> bottom) {
    return plain_image(WIDTH, HEIGHT / 2, top).join(plain_image(WIDTH, HEIGHT / 2, bottom), VIPS_DIRECTION_VERTICAL);
}

std::string jpeg_of(const vips::VImage& image) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", 95));
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

vips::VImage without_profile(const vips::VImage& image) {
    vips::VImage copy = image.copy();
    copy.remove(VIPS_META_ICC_NAME);
    return copy;
}

ColourPhoto photo(std::string name, const vips::VImage& stored, std::array<int, 3> top, std::array<int, 3> bottom) {
    return {std::move(name), jpeg_of(stored), WIDTH, HEIGHT, top, bottom};
}

std::string sample_difference(const vips::VImage& seen, int y, std::array<int, 3> expected, const char* where) {
    const std::vector<double> pixel = seen.getpoint(seen.width() / 2, y);
    for (int band = 0; band < 3; ++band)
        if (pixel.size() < 3 || std::abs(pixel[band] - expected[band]) > 16)
            return std::string(where) + " is (" + std::to_string(int(pixel[0])) + "," +
                   std::to_string(int(pixel.size() > 1 ? pixel[1] : -1)) + "," +
                   std::to_string(int(pixel.size() > 2 ? pixel[2] : -1)) + "), wanted (" + std::to_string(expected[0]) +
                   "," + std::to_string(expected[1]) + "," + std::to_string(expected[2]) + ")";
    return "";
}

}  // namespace

std::vector<ColourPhoto> colour_photos() {
    const std::array<int, 3> skin{196, 140, 110}, shirt{60, 80, 140};
    const vips::VImage portrait = halves(skin, shirt);
    const vips::VImage cmyk = portrait.icc_transform(CMYK_PROFILE, vips::VImage::option()->set("embedded", false));
    const std::array<int, 3> green{40, 190, 60}, red{210, 40, 40};
    const vips::VImage adobe =
        halves(green, red).icc_transform(ADOBE_RGB_PROFILE, vips::VImage::option()->set("embedded", false));
    const vips::VImage grey = halves({200, 200, 200}, {60, 60, 60}).colourspace(VIPS_INTERPRETATION_B_W);
    // Stored turned a quarter counter-clockwise; orientation 6 turns it back.
    vips::VImage turned = halves(red, {40, 40, 210}).rot(VIPS_ANGLE_D270).copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    return {
        photo("CMYK with profile", cmyk, skin, shirt),
        photo("CMYK without profile", without_profile(cmyk), skin, shirt),
        photo("Adobe RGB", adobe, green, red),
        photo("grey", grey, {200, 200, 200}, {60, 60, 60}),
        photo("EXIF orientation 6", turned, red, {40, 40, 210}),
    };
}

std::string colour_difference(const vips::VImage& seen, const ColourPhoto& photo) {
    if (seen.width() != photo.width || seen.height() != photo.height)
        return photo.name + ": size " + std::to_string(seen.width()) + " x " + std::to_string(seen.height()) +
               ", wanted " + std::to_string(photo.width) + " x " + std::to_string(photo.height);
    std::string problem = sample_difference(seen, photo.height / 4, photo.top, "upper half");
    if (problem.empty()) problem = sample_difference(seen, photo.height * 3 / 4, photo.bottom, "lower half");
    return problem.empty() ? "" : photo.name + ": " + problem;
}

std::string colour_difference(const std::string& bytes, const ColourPhoto& photo) {
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    if (image.has_alpha()) image = image.flatten();
    return colour_difference(image.copy_memory(), photo);
}

}  // namespace fotaro::testing
