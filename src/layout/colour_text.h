#pragma once
// Colours as people write them in CSS: "#" with 3, 4, 6 or 8 hexadecimal
// digits, rgb()/rgba() with numbers or percentages, hsl(), hsv() and hsb()
// with the hue in degrees and the rest in percent, and the CSS colour names,
// all without regard to case and surrounding blanks. Commas, blanks or a "/"
// before the alpha separate the parts. Alpha is a number 0..1 or a percentage.
#include <cstdint>
#include <optional>
#include <string_view>

namespace fotaro::layout {

struct ColourText {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
    bool alpha_written = false;  // the text carries an alpha part (even an opaque one)
};

// The colour, or nullopt when the text is not one of the forms above or a part
// lies out of range (channels 0..255 or 0..100 %, alpha 0..1 or 0..100 %).
std::optional<ColourText> parse_colour_text(std::string_view text);

}  // namespace fotaro::layout
