#include "demo_result.h"

#include "core/atomic_file.h"
#include "core/image_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <array>
#include <cmath>
#include <vector>

namespace fotaro::runninghub_sim {
namespace {

using vips::VImage;
using Rgb = std::array<double, 3>;

// 600 x 800: a figure on a light grey wall; the face's middle at (300, 400),
// the hair at (300, 200), the shoulders at (300, 760).
std::string sample_portrait() { return read_file_bytes(FOTARO_SOURCE_DIR "/assets/demo/sample_portrait.jpg"); }

class DemoResultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_demo_result_tests"), 0); }

    // The result decoded; its size is checked against 500 x 700 (long side 700).
    static VImage result(const DemoOptions& options, const std::string& photo = sample_portrait()) {
        const std::string png = make_demo_result(photo, options);
        validate_image_bytes(png, MAX_RESULT_BYTES);
        VImage image = VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
        EXPECT_EQ(image.width(), 500);
        EXPECT_EQ(image.height(), 700);
        return image;
    }
    static DemoOptions options(const char* mode, const char* main, const char* second = "") {
        return {mode, main, second, 700};
    }
    // The sample's point (x, y) in the result: 14 columns cropped on each side, scaled by 700 / 800.
    static Rgb sample_point(const VImage& image, double x, double y) {
        const std::vector<double> p = image.getpoint(int((x - 14) * 0.875), int(y * 0.875));
        return {p[0], p[1], p[2]};
    }
    static Rgb at(const VImage& image, int x, int y) {
        const std::vector<double> p = image.getpoint(x, y);
        return {p[0], p[1], p[2]};
    }
};

MATCHER_P2(IsNear, colour, tolerance, "") {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(arg[i] - colour[i]) > tolerance) return false;
    }
    return true;
}

TEST_F(DemoResultTest, SolidBackgroundReplacesTheWallAndKeepsTheFigure) {
    for (const char* mode : {"纯色", "solid"}) {
        const VImage image = result(options(mode, "#CC0000"));
        const std::vector<std::pair<int, int>> border = {{0, 0}, {499, 0}, {250, 0}, {0, 350}, {499, 350}, {2, 450}};
        for (const auto& [x, y] : border) EXPECT_THAT(at(image, x, y), IsNear(Rgb{204, 0, 0}, 3)) << x << "," << y;
        EXPECT_THAT(sample_point(image, 300, 400), IsNear(Rgb{236, 198, 170}, 8)) << "face";
        EXPECT_THAT(sample_point(image, 300, 200), IsNear(Rgb{44, 34, 30}, 8)) << "hair";
        EXPECT_THAT(sample_point(image, 300, 760), IsNear(Rgb{52, 76, 120}, 8)) << "shoulders";
        // Wall inside the outline but beside the neck is reached from the border too.
        EXPECT_THAT(sample_point(image, 200, 560), IsNear(Rgb{204, 0, 0}, 3));
        // The enclosed white collar is not wall.
        EXPECT_THAT(sample_point(image, 300, 660), IsNear(Rgb{236, 236, 232}, 10));
    }
}

TEST_F(DemoResultTest, GradientsRunTheRightWay) {
    const Rgb white{255, 255, 255}, navy{30, 58, 95};
    const VImage updown = result(options("上下渐变", "#FFFFFF", "#1E3A5F"));
    EXPECT_THAT(at(updown, 0, 0), IsNear(white, 3));
    for (int y : {100, 300, 500}) {
        const double t = y / 699.0;
        EXPECT_THAT(at(updown, 1, y),
                    IsNear((Rgb{255 + (30 - 255) * t, 255 + (58 - 255) * t, 255 + (95 - 255) * t}), 4))
            << y;
    }
    EXPECT_GT(at(updown, 1, 100)[0], at(updown, 1, 500)[0]);

    const VImage center = result(options("中心渐变", "#FFFFFF", "#1E3A5F"));
    EXPECT_THAT(at(center, 0, 0), IsNear(navy, 4)) << "corners end at 辅色";
    EXPECT_GT(at(center, 250, 0)[0], at(center, 60, 0)[0] + 20) << "lighter towards the centre";
    EXPECT_GT(at(center, 0, 350)[0], at(center, 0, 0)[0] + 20);

    // Without 辅色 a fade ends at white.
    EXPECT_THAT(at(result(options("updown", "#CC0000")), 2, 690), IsNear(Rgb{254, 251, 251}, 4));
}

TEST_F(DemoResultTest, ExifOrientationIsApplied) {
    // The sample stored on its side, with the tag that turns it upright again.
    const std::string upright = sample_portrait();
    VImage turned = VImage::new_from_buffer(upright.data(), upright.size(), "").rot270().copy();
    turned.set("orientation", 6);
    void* buffer = nullptr;
    std::size_t size = 0;
    turned.write_to_buffer(".jpg", &buffer, &size, VImage::option()->set("Q", 95));
    const std::string jpeg(static_cast<const char*>(buffer), size);
    g_free(buffer);

    const VImage image = result(options("纯色", "#438EDB"), jpeg);
    EXPECT_THAT(at(image, 0, 0), IsNear(Rgb{67, 142, 219}, 3));
    EXPECT_THAT(sample_point(image, 300, 400), IsNear(Rgb{236, 198, 170}, 8));
    EXPECT_THAT(sample_point(image, 300, 200), IsNear(Rgb{44, 34, 30}, 8));
}

TEST_F(DemoResultTest, CarriesADemoMark) {
    const VImage image = result(options("纯色", "#FFFFFF"));
    // The mark's box: dark, with white letters, in the lower right corner.
    const VImage corner = image.crop(400, 640, 100, 60);
    EXPECT_LT(corner.min(), 60);
    EXPECT_GT(corner.max(), 250);
    // Nowhere else in the lower band.
    EXPECT_GT(image.crop(0, 690, 380, 10).extract_band(0).min(), 40);
}

TEST_F(DemoResultTest, RefusesWhatItCannotMake) {
    const std::vector<std::pair<std::string, DemoOptions>> cases = {
        {"not a picture", options("纯色", "#FFFFFF")},
        {sample_portrait(), options("diagonal", "#FFFFFF")},
        {sample_portrait(), options("纯色", "#GG0000")},
        {sample_portrait(), options("上下渐变", "#FFFFFF", "navy-ish")},
        {sample_portrait(), {"纯色", "#FFFFFF", "", DEMO_MIN_LONG_SIDE - 1}},
        {sample_portrait(), {"纯色", "#FFFFFF", "", DEMO_MAX_LONG_SIDE + 1}},
    };
    for (const auto& [photo, demo] : cases)
        EXPECT_THROW(make_demo_result(photo, demo), std::invalid_argument) << demo.bg_mode << " " << demo.main_colour;
}

}  // namespace
}  // namespace fotaro::runninghub_sim
