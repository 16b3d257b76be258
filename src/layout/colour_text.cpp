#include "layout/colour_text.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace fotaro::layout {
namespace {

struct NamedRgb {
    std::string_view name;
    std::array<std::uint8_t, 3> rgb;
};

// The CSS colour names, sorted.
constexpr NamedRgb CSS_COLOURS[] = {
    {"aliceblue", {240, 248, 255}},
    {"antiquewhite", {250, 235, 215}},
    {"aqua", {0, 255, 255}},
    {"aquamarine", {127, 255, 212}},
    {"azure", {240, 255, 255}},
    {"beige", {245, 245, 220}},
    {"bisque", {255, 228, 196}},
    {"black", {0, 0, 0}},
    {"blanchedalmond", {255, 235, 205}},
    {"blue", {0, 0, 255}},
    {"blueviolet", {138, 43, 226}},
    {"brown", {165, 42, 42}},
    {"burlywood", {222, 184, 135}},
    {"cadetblue", {95, 158, 160}},
    {"chartreuse", {127, 255, 0}},
    {"chocolate", {210, 105, 30}},
    {"coral", {255, 127, 80}},
    {"cornflowerblue", {100, 149, 237}},
    {"cornsilk", {255, 248, 220}},
    {"crimson", {220, 20, 60}},
    {"cyan", {0, 255, 255}},
    {"darkblue", {0, 0, 139}},
    {"darkcyan", {0, 139, 139}},
    {"darkgoldenrod", {184, 134, 11}},
    {"darkgray", {169, 169, 169}},
    {"darkgreen", {0, 100, 0}},
    {"darkgrey", {169, 169, 169}},
    {"darkkhaki", {189, 183, 107}},
    {"darkmagenta", {139, 0, 139}},
    {"darkolivegreen", {85, 107, 47}},
    {"darkorange", {255, 140, 0}},
    {"darkorchid", {153, 50, 204}},
    {"darkred", {139, 0, 0}},
    {"darksalmon", {233, 150, 122}},
    {"darkseagreen", {143, 188, 143}},
    {"darkslateblue", {72, 61, 139}},
    {"darkslategray", {47, 79, 79}},
    {"darkslategrey", {47, 79, 79}},
    {"darkturquoise", {0, 206, 209}},
    {"darkviolet", {148, 0, 211}},
    {"deeppink", {255, 20, 147}},
    {"deepskyblue", {0, 191, 255}},
    {"dimgray", {105, 105, 105}},
    {"dimgrey", {105, 105, 105}},
    {"dodgerblue", {30, 144, 255}},
    {"firebrick", {178, 34, 34}},
    {"floralwhite", {255, 250, 240}},
    {"forestgreen", {34, 139, 34}},
    {"fuchsia", {255, 0, 255}},
    {"gainsboro", {220, 220, 220}},
    {"ghostwhite", {248, 248, 255}},
    {"gold", {255, 215, 0}},
    {"goldenrod", {218, 165, 32}},
    {"gray", {128, 128, 128}},
    {"green", {0, 128, 0}},
    {"greenyellow", {173, 255, 47}},
    {"grey", {128, 128, 128}},
    {"honeydew", {240, 255, 240}},
    {"hotpink", {255, 105, 180}},
    {"indianred", {205, 92, 92}},
    {"indigo", {75, 0, 130}},
    {"ivory", {255, 255, 240}},
    {"khaki", {240, 230, 140}},
    {"lavender", {230, 230, 250}},
    {"lavenderblush", {255, 240, 245}},
    {"lawngreen", {124, 252, 0}},
    {"lemonchiffon", {255, 250, 205}},
    {"lightblue", {173, 216, 230}},
    {"lightcoral", {240, 128, 128}},
    {"lightcyan", {224, 255, 255}},
    {"lightgoldenrodyellow", {250, 250, 210}},
    {"lightgray", {211, 211, 211}},
    {"lightgreen", {144, 238, 144}},
    {"lightgrey", {211, 211, 211}},
    {"lightpink", {255, 182, 193}},
    {"lightsalmon", {255, 160, 122}},
    {"lightseagreen", {32, 178, 170}},
    {"lightskyblue", {135, 206, 250}},
    {"lightslategray", {119, 136, 153}},
    {"lightslategrey", {119, 136, 153}},
    {"lightsteelblue", {176, 196, 222}},
    {"lightyellow", {255, 255, 224}},
    {"lime", {0, 255, 0}},
    {"limegreen", {50, 205, 50}},
    {"linen", {250, 240, 230}},
    {"magenta", {255, 0, 255}},
    {"maroon", {128, 0, 0}},
    {"mediumaquamarine", {102, 205, 170}},
    {"mediumblue", {0, 0, 205}},
    {"mediumorchid", {186, 85, 211}},
    {"mediumpurple", {147, 112, 219}},
    {"mediumseagreen", {60, 179, 113}},
    {"mediumslateblue", {123, 104, 238}},
    {"mediumspringgreen", {0, 250, 154}},
    {"mediumturquoise", {72, 209, 204}},
    {"mediumvioletred", {199, 21, 133}},
    {"midnightblue", {25, 25, 112}},
    {"mintcream", {245, 255, 250}},
    {"mistyrose", {255, 228, 225}},
    {"moccasin", {255, 228, 181}},
    {"navajowhite", {255, 222, 173}},
    {"navy", {0, 0, 128}},
    {"oldlace", {253, 245, 230}},
    {"olive", {128, 128, 0}},
    {"olivedrab", {107, 142, 35}},
    {"orange", {255, 165, 0}},
    {"orangered", {255, 69, 0}},
    {"orchid", {218, 112, 214}},
    {"palegoldenrod", {238, 232, 170}},
    {"palegreen", {152, 251, 152}},
    {"paleturquoise", {175, 238, 238}},
    {"palevioletred", {219, 112, 147}},
    {"papayawhip", {255, 239, 213}},
    {"peachpuff", {255, 218, 185}},
    {"peru", {205, 133, 63}},
    {"pink", {255, 192, 203}},
    {"plum", {221, 160, 221}},
    {"powderblue", {176, 224, 230}},
    {"purple", {128, 0, 128}},
    {"rebeccapurple", {102, 51, 153}},
    {"red", {255, 0, 0}},
    {"rosybrown", {188, 143, 143}},
    {"royalblue", {65, 105, 225}},
    {"saddlebrown", {139, 69, 19}},
    {"salmon", {250, 128, 114}},
    {"sandybrown", {244, 164, 96}},
    {"seagreen", {46, 139, 87}},
    {"seashell", {255, 245, 238}},
    {"sienna", {160, 82, 45}},
    {"silver", {192, 192, 192}},
    {"skyblue", {135, 206, 235}},
    {"slateblue", {106, 90, 205}},
    {"slategray", {112, 128, 144}},
    {"slategrey", {112, 128, 144}},
    {"snow", {255, 250, 250}},
    {"springgreen", {0, 255, 127}},
    {"steelblue", {70, 130, 180}},
    {"tan", {210, 180, 140}},
    {"teal", {0, 128, 128}},
    {"thistle", {216, 191, 216}},
    {"tomato", {255, 99, 71}},
    {"turquoise", {64, 224, 208}},
    {"violet", {238, 130, 238}},
    {"wheat", {245, 222, 179}},
    {"white", {255, 255, 255}},
    {"whitesmoke", {245, 245, 245}},
    {"yellow", {255, 255, 0}},
    {"yellowgreen", {154, 205, 50}},
};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<ColourText> parse_hex(std::string_view digits) {
    if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return hex_digit(c) >= 0; })) return std::nullopt;
    const bool short_form = digits.size() <= 4;
    const auto channel = [&](std::size_t i) {
        if (short_form) return std::uint8_t(hex_digit(digits[i]) * 17);
        return std::uint8_t(hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1]));
    };
    ColourText colour{channel(0), channel(1), channel(2)};
    if (digits.size() == 4 || digits.size() == 8) {
        colour.alpha = channel(3);
        colour.alpha_written = true;
    }
    return colour;
}

// A number with an optional "%" (percent set) or unit suffix; nullopt for anything else.
struct Number {
    double value = 0;
    bool percent = false;
};

std::optional<Number> parse_number(std::string_view text, std::string_view unit = {}) {
    Number number;
    if (text.ends_with('%')) {
        number.percent = true;
        text.remove_suffix(1);
    } else if (!unit.empty() && text.ends_with(unit)) {
        text.remove_suffix(unit.size());
    }
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number.value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(number.value))
        return std::nullopt;
    return number;
}

// The parts between the parentheses, separated by commas, blanks or "/".
std::vector<std::string> split_arguments(std::string_view inside) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : inside) {
        if (c == ',' || c == '/' || std::isspace(static_cast<unsigned char>(c))) {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

std::optional<std::uint8_t> unit_fraction(double fraction) {
    if (!(fraction >= 0 && fraction <= 1)) return std::nullopt;
    return std::uint8_t(std::floor(fraction * 255 + 0.5));
}

std::optional<std::uint8_t> rgb_channel(const std::string& text) {
    const auto number = parse_number(text);
    if (!number) return std::nullopt;
    if (number->percent) return unit_fraction(number->value / 100);
    if (!(number->value >= 0 && number->value <= 255)) return std::nullopt;
    return std::uint8_t(std::floor(number->value + 0.5));
}

std::optional<std::uint8_t> alpha_channel(const std::string& text) {
    const auto number = parse_number(text);
    if (!number) return std::nullopt;
    return unit_fraction(number->percent ? number->value / 100 : number->value);
}

// Saturation, lightness or value: 0..100, the "%" optional.
std::optional<double> percentage(const std::string& text) {
    const auto number = parse_number(text);
    if (!number || !(number->value >= 0 && number->value <= 100)) return std::nullopt;
    return number->value / 100;
}

std::array<double, 3> hsv_to_rgb(double h, double s, double v) {
    const int sector = int(h * 6) % 6;
    const double f = h * 6 - std::floor(h * 6);
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (sector) {
        case 0:
            return {v, t, p};
        case 1:
            return {q, v, p};
        case 2:
            return {p, v, t};
        case 3:
            return {p, q, v};
        case 4:
            return {t, p, v};
        default:
            return {v, p, q};
    }
}

std::array<double, 3> hsl_to_rgb(double h, double s, double l) {
    const double v = l + s * std::min(l, 1 - l);
    return hsv_to_rgb(h, v == 0 ? 0 : 2 * (1 - l / v), v);
}

std::optional<ColourText> parse_function(const std::string& name, const std::vector<std::string>& args) {
    if (args.size() != 3 && args.size() != 4) return std::nullopt;
    ColourText colour;
    if (name == "rgb" || name == "rgba") {
        const auto r = rgb_channel(args[0]), g = rgb_channel(args[1]), b = rgb_channel(args[2]);
        if (!r || !g || !b) return std::nullopt;
        colour = {*r, *g, *b};
    } else if (name == "hsl" || name == "hsv" || name == "hsb") {
        const auto hue = parse_number(args[0], "deg");
        const auto s = percentage(args[1]), l = percentage(args[2]);
        if (!hue || hue->percent || !s || !l) return std::nullopt;
        const double h = std::fmod(std::fmod(hue->value, 360) + 360, 360) / 360;
        const auto rgb = name == "hsl" ? hsl_to_rgb(h, *s, *l) : hsv_to_rgb(h, *s, *l);
        colour = {*unit_fraction(rgb[0]), *unit_fraction(rgb[1]), *unit_fraction(rgb[2])};
    } else {
        return std::nullopt;
    }
    if (args.size() == 4) {
        const auto alpha = alpha_channel(args[3]);
        if (!alpha) return std::nullopt;
        colour.alpha = *alpha;
        colour.alpha_written = true;
    }
    return colour;
}

std::optional<ColourText> parse_named(std::string_view name) {
    if (name == "transparent") return ColourText{0, 0, 0, 0, true};
    const auto* end = std::end(CSS_COLOURS);
    const auto* found = std::lower_bound(std::begin(CSS_COLOURS), end, name,
                                         [](const NamedRgb& entry, std::string_view key) { return entry.name < key; });
    if (found == end || found->name != name) return std::nullopt;
    return ColourText{found->rgb[0], found->rgb[1], found->rgb[2]};
}

}  // namespace

std::optional<ColourText> parse_colour_text(std::string_view text) {
    const std::string lower = lower_ascii(trim_white_space(text));
    if (lower.starts_with('#')) return parse_hex(std::string_view(lower).substr(1));
    const std::size_t open = lower.find('(');
    if (open != std::string::npos) {
        if (!lower.ends_with(')')) return std::nullopt;
        const std::string name(trim_white_space(std::string_view(lower).substr(0, open)));
        return parse_function(name, split_arguments(std::string_view(lower).substr(open + 1, lower.size() - open - 2)));
    }
    return parse_named(lower);
}

}  // namespace fotaro::layout
