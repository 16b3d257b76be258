#include "layout/background.h"

#include "core/image_resolution.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <stdexcept>
#include <vector>

namespace fotaro::layout {
namespace {

class Background : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }

    static vips::VImage render(const BackgroundRequest& request) {
        const std::string png = gen_bg_image_builtin(request);
        EXPECT_FALSE(read_stored_resolution(png));
        return vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    }
};

using Pixel = std::vector<double>;

TEST_F(Background, GradientsTruncateTowardsZero) {
    struct Case {
        const char* mode;
        int x, y;
        Pixel expected;
    } cases[] = {
        {"updown", 0, 0, {255, 255, 255}},     {"updown", 200, 265, {161, 198, 237}},
        {"updown", 412, 530, {67, 142, 219}},  {"上下渐变", 7, 265, {161, 198, 237}},
        {"gradient", 7, 530, {67, 142, 219}},  {"center", 0, 0, {67, 142, 219}},
        {"center", 206, 265, {254, 254, 254}}, {"center", 206, 0, {106, 165, 226}},
        {"中心渐变", 206, 0, {106, 165, 226}}, {"solid", 100, 100, {255, 255, 255}},
        {"纯色", 0, 530, {255, 255, 255}},
    };
    for (const auto& c : cases) {
        const vips::VImage image = render({413, 531, c.mode, "#FFFFFF", "#438EDB"});
        ASSERT_EQ(image.width(), 413);
        ASSERT_EQ(image.height(), 531);
        ASSERT_EQ(image.bands(), 3);
        EXPECT_EQ(image.getpoint(c.x, c.y), c.expected) << c.mode << " " << c.x << "," << c.y;
    }
}

TEST_F(Background, EdgeCases) {
    // An empty second colour fades to white.
    EXPECT_EQ(render({16, 20, "updown", "#000000", ""}).getpoint(3, 19), (Pixel{255, 255, 255}));
    // One row is the first colour.
    EXPECT_EQ(render({16, 1, "updown", "#CC0000", "#000000"}).getpoint(15, 0), (Pixel{204, 0, 0}));
    EXPECT_EQ(render({20, 16, "solid", "rgb(1,2,3)", ""}).getpoint(19, 15), (Pixel{1, 2, 3}));
    EXPECT_THROW(gen_bg_image_builtin({16, 16, "solid", "#FFFFFF80", ""}), std::invalid_argument);
    EXPECT_THROW(gen_bg_image_builtin({16, 16, "updown", "#FFFFFF", "rgba(0,0,0,1)"}), std::invalid_argument);
    EXPECT_THROW(gen_bg_image_builtin({16, 16, "solid", "bluish", ""}), std::invalid_argument);
}

TEST_F(Background, SeamHandsEveryCallToTheDispatcher) {
    const BackgroundRequest request{16, 16, "solid", "#FFFFFF", ""};
    set_background_engine([](const BackgroundRequest&) -> std::string { throw std::invalid_argument("refused"); });
    EXPECT_THROW(gen_bg_image(request), std::invalid_argument);
    set_background_engine([](const BackgroundRequest& r) { return "patched " + r.color1; });
    EXPECT_EQ(gen_bg_image(request), "patched #FFFFFF");
    set_background_engine(nullptr);
    EXPECT_EQ(gen_bg_image(request), gen_bg_image_builtin(request));
}

}  // namespace
}  // namespace fotaro::layout
