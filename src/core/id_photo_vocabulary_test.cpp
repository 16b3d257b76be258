#include "core/id_photo_vocabulary.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

TEST(BackgroundModes, AcceptedValuesAbsentAndUnknown) {
    const struct {
        std::optional<std::string_view> value;
        const char* mode;
        const char* label;
    } cases[] = {
        {std::nullopt, "solid", "纯色"},    {"", "solid", "纯色"},
        {"solid", "solid", "纯色"},         {"纯色", "solid", "纯色"},
        {"渐变", "updown", "上下渐变"},     {"gradient", "updown", "上下渐变"},
        {"上下渐变", "updown", "上下渐变"}, {"updown", "updown", "上下渐变"},
        {"中心渐变", "center", "中心渐变"}, {"center", "center", "中心渐变"},
        {"Center", "Center", "纯色"},       {" solid", " solid", "纯色"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.value_or("<absent>")));
        EXPECT_EQ(normalize_bg_mode(c.value), c.mode);
        EXPECT_EQ(rh_bg_mode_label(c.value.value_or("")), c.label);
    }
}

TEST(PhotoSizes, PresetsAtThreeHundredDpi) {
    ASSERT_NE(find_photo_size("二寸"), nullptr);
    EXPECT_EQ(find_photo_size("二寸")->width_mm, 35);
    EXPECT_EQ(find_photo_size("二寸")->height_mm, 49);
    EXPECT_EQ(find_photo_size("三寸"), nullptr);
    EXPECT_EQ(BG_COLORS.size(), 6u);
    EXPECT_STREQ(BG_COLORS[1].name, "蓝色");
}

}  // namespace
}  // namespace fotaro
