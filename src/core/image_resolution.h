#pragma once
// The resolution an image file really stores. libvips reports 72 dpi (PNG,
// JPEG) or 25.4 dpi (WEBP) when a file stores none, so the bytes are read
// here instead: the PNG pHYs chunk, the JPEG JFIF density, and the EXIF
// resolution (JPEG APP1, PNG eXIf, WEBP EXIF) when there is no usable JFIF or
// pHYs value. And the JFIF segment libjpeg writers leave without a density.
#include <optional>
#include <string>
#include <string_view>

namespace fotaro {

// Dots per inch on each axis.
struct Resolution {
    double x = 0;
    double y = 0;
};

// The stored resolution, or nullopt when the file stores none (or a value of
// 0, or only an aspect ratio). Never throws: damaged or cut-off data counts as
// none.
std::optional<Resolution> read_stored_resolution(std::string_view file_bytes);

// The JPEG with a JFIF APP0 segment carrying dpi (unit dots per inch, each
// axis rounded to a whole number and kept within 1..65535) right after SOI;
// JFIF segments directly after SOI are replaced. Throws std::invalid_argument
// when the bytes do not start with SOI.
std::string with_jfif_density(std::string_view jpeg, Resolution dpi);

}  // namespace fotaro
