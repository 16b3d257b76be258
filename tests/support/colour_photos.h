#pragma once
// Photos from other programs whose pixels are not plain upright sRGB: CMYK with
// and without a profile, grey, Adobe RGB, and a JPEG turned by its EXIF
// orientation. Made with libvips for the tests of every path that reads image
// files. The caller has run VIPS_INIT.
#include <vips/vips8>

#include <array>
#include <string>
#include <vector>

namespace fotaro::testing {

struct ColourPhoto {
    std::string name;   // for test messages
    std::string bytes;  // JPEG
    int width = 0;      // as seen, upright
    int height = 0;
    std::array<int, 3> top;     // sRGB as seen in the upper half
    std::array<int, 3> bottom;  // and in the lower half
};

// Every kind, each at least 160 x 200 pixels as seen.
std::vector<ColourPhoto> colour_photos();

// Empty when the decoded, upright image shows the photo's size and colours
// (within a tolerance of 16 per channel); else what differs.
std::string colour_difference(const vips::VImage& seen, const ColourPhoto& photo);

// The same for image bytes (any format libvips reads, alpha flattened on black).
std::string colour_difference(const std::string& bytes, const ColourPhoto& photo);

}  // namespace fotaro::testing
