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
    // 10 x 8 mm at 254 dpi: a sheet of 100 x 80 pixels.
    LayoutRequest request;
    request.paper_width_mm = 10, request.paper_height_mm = 8, request.dpi = 254;
    const std::string sheet = gen_bg_image_builtin({100, 80, "solid", "#FFFFFF", ""});
    const json good = {{"rows", 2},
                       {"cols", 3},
                       {"placed", 6},
                       {"paper_width_mm", 10},
                       {"paper_height_mm", 8.004},
                       {"orientation", "landscape"},
                       {"extra", "ignored"}};
    const std::optional<LayoutResult> result = layout_patch_result(request, sheet, good.dump());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->png, sheet);
    EXPECT_EQ(std::tie(result->rows, result->cols, result->placed), std::make_tuple(2, 3, 6));
    EXPECT_EQ(result->paper_width_mm, 10);
    EXPECT_EQ(result->paper_height_mm, 8.004);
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
        {"truncated PNG", sheet.substr(0, sheet.size() - 12), good.dump()},
        {"no values", sheet, ""},
        {"values not an object", sheet, "[1, 2]"},
        {"values not JSON", sheet, "{\"rows\": "},
        {"rows missing", sheet, changed("rows", json::value_t::discarded)},
        {"rows a fraction", sheet, changed("rows", 1.5)},
        {"cols negative", sheet, changed("cols", -1)},
        {"placed a text", sheet, changed("placed", "6")},
        {"width a text", sheet, changed("paper_width_mm", "152")},
        {"height missing", sheet, changed("paper_height_mm", json::value_t::discarded)},
        {"orientation unknown", sheet, changed("orientation", "diagonal")},
        {"orientation a number", sheet, changed("orientation", 1)},
        {"a sheet of another size", png, good.dump()},
        {"a one-pixel sheet", gen_bg_image_builtin({1, 1, "solid", "#FFFFFF", ""}), good.dump()},
        {"the sheet turned", gen_bg_image_builtin({80, 100, "solid", "#FFFFFF", ""}), good.dump()},
        {"other paper width", sheet, changed("paper_width_mm", 152)},
        {"other paper height", sheet, changed("paper_height_mm", 8.1)},
    };
    for (const Case& c : cases) EXPECT_FALSE(layout_patch_result(request, c.png, c.values)) << c.name;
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
