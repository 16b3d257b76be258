#include "layout/patch_forms.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

namespace fotaro::layout {
namespace {

using nlohmann::json;

class PatchForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("patch_forms_test"), 0); }
    const std::string png = gen_bg_image_builtin({4, 3, "solid", "#FFFFFF", ""});
};

TEST_F(PatchForms, LayoutArgumentsNameEveryFieldWithAbsentOptionsAsNull) {
    LayoutRequest request;
    request.photo_path = "/tmp/照片.png";
    request.rows = 2;
    request.photo_w_mm = 25.5;
    request.one_inch_count = 4;
    const json arguments = json::parse(layout_patch_arguments(request));
    EXPECT_EQ(arguments, (json{{"photo_path", "/tmp/照片.png"},
                               {"paper_width_mm", 152.0},
                               {"paper_height_mm", 102.0},
                               {"dpi", 300},
                               {"rows", 2},
                               {"cols", nullptr},
                               {"show_guides", true},
                               {"guide_color", "#D1D5DB"},
                               {"guide_style", "full"},
                               {"photo_w_mm", 25.5},
                               {"photo_h_mm", nullptr},
                               {"gap_mm", 0.0},
                               {"orientation", "auto"},
                               {"count", nullptr},
                               {"one_inch_count", 4},
                               {"two_inch_count", nullptr}}));
}

TEST_F(PatchForms, LayoutResultMustHaveTheBuiltInShape) {
    const json good = {{"rows", 2},
                       {"cols", 3},
                       {"placed", 6},
                       {"paper_width_mm", 152},
                       {"paper_height_mm", 101.6},
                       {"orientation", "landscape"},
                       {"extra", "ignored"}};
    const std::optional<LayoutResult> result = layout_patch_result(png, good.dump());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->png, png);
    EXPECT_EQ(std::tie(result->rows, result->cols, result->placed), std::make_tuple(2, 3, 6));
    EXPECT_EQ(result->paper_width_mm, 152);
    EXPECT_EQ(result->paper_height_mm, 101.6);
    EXPECT_EQ(result->orientation, "landscape");

    struct Case {
        const char* name;
        std::string png;
        std::string values;
    };
    auto changed = [&](const char* key, json value) {
        json values = good;
        if (value.is_discarded())
            values.erase(key);
        else
            values[key] = std::move(value);
        return values.dump();
    };
    const std::vector<Case> cases = {
        {"not a PNG", "GIF89a", good.dump()},
        {"truncated PNG", png.substr(0, png.size() - 12), good.dump()},
        {"no values", png, ""},
        {"values not an object", png, "[1, 2]"},
        {"values not JSON", png, "{\"rows\": "},
        {"rows missing", png, changed("rows", json::value_t::discarded)},
        {"rows a fraction", png, changed("rows", 1.5)},
        {"cols negative", png, changed("cols", -1)},
        {"placed a text", png, changed("placed", "6")},
        {"width a text", png, changed("paper_width_mm", "152")},
        {"height missing", png, changed("paper_height_mm", json::value_t::discarded)},
        {"orientation unknown", png, changed("orientation", "diagonal")},
        {"orientation a number", png, changed("orientation", 1)},
    };
    for (const Case& c : cases) EXPECT_FALSE(layout_patch_result(c.png, c.values)) << c.name;
}

TEST_F(PatchForms, BackgroundTakesAPngOfTheRequestedSize) {
    const BackgroundRequest request{4, 3, "updown", "#FFFFFF", "#000000"};
    EXPECT_EQ(json::parse(background_patch_arguments(request)),
              (json{{"width", 4}, {"height", 3}, {"bg_mode", "updown"}, {"color1", "#FFFFFF"}, {"color2", "#000000"}}));
    EXPECT_EQ(background_patch_result(request, png), png);
    EXPECT_FALSE(background_patch_result({3, 4, "solid", "#FFFFFF", ""}, png));
    EXPECT_FALSE(background_patch_result(request, "GIF89a"));
    EXPECT_FALSE(background_patch_result(request, png.substr(0, 40)));
}

}  // namespace
}  // namespace fotaro::layout
