#pragma once
// PNG encoding of 8-bit pixels with libdeflate, which compresses about three
// times faster than zlib at the same ratio; print sheets are written this way.
// Images of 64 MiB of pixels and more (a 24 MP photo, large sheets), on a
// machine with more than one usable core, are instead deflated in bands of
// rows on parallel threads (zlib's fastest level: zlib can end a band with a
// full flush, libdeflate cannot) joined into one zlib stream: about 10 %
// larger, several times quicker.
#include "core/image_resolution.h"

#include <cstddef>
#include <optional>
#include <string>

namespace fotaro {

// Interleaved 8-bit samples, row after row without padding: 1 band grey,
// 2 grey and alpha, 3 RGB, 4 RGBA.
struct PixelView {
    const unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    int bands = 0;
};

// Sheets and backgrounds: within 5 % of zlib's default size at a fraction of
// its time. Conversions asking for the smallest file: libdeflate's first
// near-optimal level, as small as 12 on print sheets in 60 % of the time.
inline constexpr int PNG_FAST_LEVEL = 5;
inline constexpr int PNG_BEST_LEVEL = 10;

// dpi, when given, goes into a pHYs chunk as pixels per metre,
// floor(dpi / 0.0254 + 0.5) on each axis; without it the file stores no
// resolution. level is libdeflate's, 1 to 12. Throws std::invalid_argument for
// an empty image or an unknown band count, std::runtime_error when compression
// fails.
std::string encode_png(const PixelView& image, std::optional<Resolution> dpi = std::nullopt,
                       int level = PNG_FAST_LEVEL);

namespace detail {

// The banded encoding with this many bands (at most one per row), whatever the size.
std::string encode_png_in_bands(const PixelView& image, std::optional<Resolution> dpi, int level, std::size_t bands);

}  // namespace detail

}  // namespace fotaro
