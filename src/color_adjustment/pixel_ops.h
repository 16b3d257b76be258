#pragma once
// Small per-pixel helpers shared by the global renderer and the face balance.
#include "color_adjustment/image.h"

#include <array>
#include <cstdint>

namespace fotaro {

using Rgb = std::array<std::uint8_t, 3>;

// Rounds to the nearest integer, halves to even, then clamps to 0 ... 255.
std::uint8_t clamp_byte(double value);

// The RGB image rgb_image, given the alpha of source when source is RGBA.
// Both images must have the same size.
Image with_rgb(const Image& source, Image rgb_image);

// Applies transform (Rgb -> Rgb) to every pixel of the image's RGB form and puts
// the source's alpha back.
template <typename Transform>
Image map_rgb(const Image& image, Transform&& transform) {
    Image rgb = to_rgb(image);
    std::uint8_t* p = rgb.data();
    for (std::size_t i = 0, n = rgb.pixel_count(); i < n; ++i, p += 3) {
        const Rgb mapped = transform(Rgb{p[0], p[1], p[2]});
        p[0] = mapped[0];
        p[1] = mapped[1];
        p[2] = mapped[2];
    }
    return with_rgb(image, std::move(rgb));
}

}  // namespace fotaro
