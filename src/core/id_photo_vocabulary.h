#pragma once
// Vocabulary shared by generation, layout and the interface: the named
// background colours, the background modes with the values accepted for them
// and their workflow labels, and the common ID-photo sizes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fotaro {

struct NamedColour {
    const char* colour;  // "#RRGGBB"
    const char* name;
};

// Offered background colours, in display order.
extern const std::vector<NamedColour> BG_COLORS;

// The mode for an accepted value (exact match): solid, updown or center. An
// absent or empty value gives "solid"; any other value is given back unchanged
// and the caller decides whether it is valid.
std::string normalize_bg_mode(const std::optional<std::string_view>& bg_mode);
std::string normalize_bg_mode(std::string_view bg_mode);

// The label the cloud workflow expects for a mode: "中心渐变", "上下渐变" or "纯色".
std::string rh_bg_mode_label(std::string_view bg_mode);

struct PhotoSize {
    const char* name;
    int width_mm;
    int height_mm;
    int dpi;
};

// Common Chinese ID-photo sizes, in display order.
extern const std::vector<PhotoSize> PHOTO_SIZE_PRESETS;

// The preset of that name, or nullptr.
const PhotoSize* find_photo_size(std::string_view name);

}  // namespace fotaro
