#pragma once
// The result the offline demo makes from an uploaded photo, standing in for the
// cloud workflow: the photo turned upright by its EXIF orientation, cropped to
// the 5:7 proportions of an ID photo, scaled to the asked long side, its
// background (the region of the wall colour connected to the border) replaced
// with a soft edge by the asked colour or fade, and a small "DEMO" mark in the
// lower right corner. A pure function: no files, no state.
#include <string>
#include <string_view>

namespace fotaro::runninghub_sim {

inline constexpr int DEMO_MIN_LONG_SIDE = 128;
inline constexpr int DEMO_MAX_LONG_SIDE = 4096;

struct DemoOptions {
    // A workflow label (纯色, 上下渐变, 中心渐变) or a mode (solid, updown, center).
    std::string bg_mode = "纯色";
    std::string main_colour = "#FFFFFF";  // 主色: the solid colour, or where a fade starts
    std::string second_colour;            // 辅色: where a fade ends; empty: white
    int long_side = 1080;                 // the result's longer side in pixels
};

// PNG bytes of the result. The caller bounds the photo's bytes; pictures of more
// than 40 000 000 pixels are refused before decoding. Throws
// std::invalid_argument for a photo that cannot be decoded, an unknown mode or
// colour, or a long side outside DEMO_MIN_LONG_SIDE..DEMO_MAX_LONG_SIDE.
std::string make_demo_result(std::string_view photo, const DemoOptions& options);

}  // namespace fotaro::runninghub_sim
