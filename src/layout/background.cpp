#include "layout/background.h"

#include "core/id_photo_vocabulary.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "layout/colour_text.h"
#include "layout/patch_seam.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace fotaro::layout {
namespace {

using Channels = std::array<double, 3>;

Channels read_colour(const std::string& text) {
    const std::optional<ColourText> colour = parse_colour_text(text);
    if (!colour) throw std::invalid_argument("unknown color specifier: \"" + text + "\"");
    if (colour->alpha_written) throw std::invalid_argument("background colours take no alpha: \"" + text + "\"");
    return {double(colour->red), double(colour->green), double(colour->blue)};
}

// c1 + (c2 - c1) * t per channel, truncated towards zero, written at out.
void blend(const Channels& c1, const Channels& c2, double t, std::uint8_t* out) {
    for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(c1[i] + (c2[i] - c1[i]) * t);
}

void fill_updown(std::vector<std::uint8_t>& pixels, int width, int height, const Channels& c1, const Channels& c2) {
    const double last = std::max(height - 1, 1);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = &pixels[std::size_t(y) * width * 3];
        blend(c1, c2, y / last, row);
        for (int x = 1; x < width; ++x) std::copy_n(row, 3, row + 3 * x);
    }
}

void fill_center(std::vector<std::uint8_t>& pixels, int width, int height, const Channels& c1, const Channels& c2) {
    const double cx = width / 2.0, cy = height / 2.0;
    const double d_max = std::sqrt(cx * cx + cy * cy);
    std::uint8_t* out = pixels.data();
    for (int y = 0; y < height; ++y) {
        const double dy2 = (y - cy) * (y - cy);
        for (int x = 0; x < width; ++x, out += 3) {
            const double d = std::sqrt((x - cx) * (x - cx) + dy2);
            blend(c1, c2, d_max == 0 ? 0.0 : std::min(d / d_max, 1.0), out);
        }
    }
}

}  // namespace

std::string gen_bg_image_builtin(const BackgroundRequest& request) {
    const std::string mode = normalize_bg_mode(std::string_view(request.bg_mode));
    const std::string color2 = mode != "solid" && request.color2.empty() ? "#FFFFFF" : request.color2;
    const Channels c1 = read_colour(request.color1);
    std::vector<std::uint8_t> pixels(std::size_t(request.width) * request.height * 3);
    if (mode == "updown") {
        fill_updown(pixels, request.width, request.height, c1, read_colour(color2));
    } else if (mode == "center") {
        fill_center(pixels, request.width, request.height, c1, read_colour(color2));
    } else {
        fill_updown(pixels, request.width, request.height, c1, c1);
    }
    return encode_png({pixels.data(), request.width, request.height, 3});
}

namespace {
PatchSeam<std::string(const BackgroundRequest&)> background_engine(gen_bg_image_builtin);
}  // namespace

std::string gen_bg_image(const BackgroundRequest& request) { return background_engine(request); }

void set_background_engine(BackgroundEngine engine) { background_engine.replace(std::move(engine)); }

}  // namespace fotaro::layout
