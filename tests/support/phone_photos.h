#pragma once
// Photos in the formats phones and scanners write, made with libvips for the
// tests of photo intake. The caller has run VIPS_INIT.
#include <vips/vips8>

#include <array>
#include <string>

namespace fotaro::testing {

enum class PhoneFormat { heic, avif, tiff };

// "HEIC", "AVIF" or "TIFF".
const char* name_of(PhoneFormat format);

// An 8-bit sRGB image of one colour.
vips::VImage plain_image(int width, int height, std::array<int, 3> rgb = {200, 30, 30});

// The image encoded as HEIC (HEVC), AVIF (AV1) or a deflate-compressed TIFF, with
// the image's metadata (orientation, EXIF, ICC profile) as libvips writes it.
std::string encode_as(const vips::VImage& image, PhoneFormat format);

}  // namespace fotaro::testing
