#include "color_adjustment/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace fotaro {

std::uint8_t clamp_byte(double value) {
    // nearbyint follows the default rounding mode: nearest, ties to even.
    const double rounded = std::nearbyint(value);
    if (!(rounded > 0)) return 0;  // also NaN, so the cast below is always defined
    return static_cast<std::uint8_t>(std::min(rounded, 255.0));
}

Image with_rgb(const Image& source, Image rgb_image) {
    if (!source.has_alpha()) return rgb_image;
    if (rgb_image.channels() != 3 || rgb_image.width() != source.width() || rgb_image.height() != source.height()) {
        throw std::invalid_argument("with_rgb needs an RGB image of the source's size");
    }
    Image rgba(source.width(), source.height(), 4);
    const std::uint8_t* colour = rgb_image.data();
    const std::uint8_t* alpha = source.data() + 3;
    std::uint8_t* out = rgba.data();
    for (std::size_t i = 0, n = source.pixel_count(); i < n; ++i, colour += 3, alpha += 4, out += 4) {
        out[0] = colour[0];
        out[1] = colour[1];
        out[2] = colour[2];
        out[3] = *alpha;
    }
    return rgba;
}

}  // namespace fotaro
