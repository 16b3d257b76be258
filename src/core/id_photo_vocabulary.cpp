#include "core/id_photo_vocabulary.h"

namespace fotaro {

const std::vector<NamedColour> BG_COLORS = {
    {"#FFFFFF", "白色"}, {"#438EDB", "蓝色"}, {"#CC0000", "红色"},
    {"#67C4F4", "浅蓝"}, {"#CCCCCC", "灰色"}, {"#1E3A5F", "深蓝"},
};

const std::vector<PhotoSize> PHOTO_SIZE_PRESETS = {
    {"一寸", 25, 35, 300}, {"小一寸", 22, 32, 300}, {"大一寸", 33, 48, 300},
    {"二寸", 35, 49, 300}, {"小二寸", 35, 45, 300},
};

namespace {

struct ModeAlias {
    std::string_view value;
    std::string_view mode;
};

constexpr ModeAlias kModeAliases[] = {
    {"纯色", "solid"},  {"渐变", "updown"},     {"上下渐变", "updown"}, {"中心渐变", "center"},
    {"solid", "solid"}, {"gradient", "updown"}, {"updown", "updown"},   {"center", "center"},
};

}  // namespace

std::string normalize_bg_mode(std::string_view bg_mode) {
    if (bg_mode.empty()) return "solid";
    for (const ModeAlias& alias : kModeAliases) {
        if (alias.value == bg_mode) return std::string(alias.mode);
    }
    return std::string(bg_mode);
}

std::string normalize_bg_mode(const std::optional<std::string_view>& bg_mode) {
    return normalize_bg_mode(bg_mode.value_or(std::string_view()));
}

std::string rh_bg_mode_label(std::string_view bg_mode) {
    const std::string mode = normalize_bg_mode(bg_mode);
    if (mode == "center") return "中心渐变";
    if (mode == "updown") return "上下渐变";
    return "纯色";
}

const PhotoSize* find_photo_size(std::string_view name) {
    for (const PhotoSize& size : PHOTO_SIZE_PRESETS) {
        if (name == size.name) return &size;
    }
    return nullptr;
}

}  // namespace fotaro
