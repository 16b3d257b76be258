#include "core/image_output.h"

#include "core/errors.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <vector>

namespace fotaro {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

class ImageOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_core_tests"), 0); }
};

// A width x height image of one colour, as a PNG.
std::string solid_png(int width, int height, std::vector<unsigned char> pixel, std::optional<Resolution> dpi = {}) {
    std::vector<unsigned char> pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    return encode_png({pixels.data(), width, height, int(pixel.size())}, dpi);
}

vips::VImage decode(const std::string& bytes) { return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), ""); }

TEST_F(ImageOutput, NormalisesRequestedFormats) {
    struct Case {
        nlohmann::json value;
        const char* expected;
    } cases[] = {
        {"png", "png"}, {" JPEG \n", "jpg"}, {"jpg", "jpg"}, {"Jpeg", "jpg"}, {"webp", "png"},
        {"", "png"},    {nullptr, "png"},    {5, "png"},     {"PNG", "png"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_image_output_format(c.value, "png"), c.expected) << c.value;
    EXPECT_EQ(normalize_image_output_format("gif", "jpg"), "jpg");
    ASSERT_NE(find_image_output_format("jpg"), nullptr);
    EXPECT_EQ(find_image_output_format("jpg")->extension, ".jpg");
    EXPECT_EQ(find_image_output_format("jpeg"), nullptr);
}

TEST_F(ImageOutput, JpegIsFlattenedOnWhiteWithTheGivenDpi) {
    const std::string png = solid_png(130, 140, {255, 0, 0, 0});  // fully transparent red
    const std::string jpeg = convert_image_bytes(png, "jpg", 300);
    ASSERT_TRUE(jpeg.starts_with("\xFF\xD8\xFF\xE0\x00\x10JFIF\0"sv));
    const auto dpi = read_stored_resolution(jpeg);
    ASSERT_TRUE(dpi);
    EXPECT_EQ(dpi->x, 300);
    EXPECT_EQ(dpi->y, 300);
    const vips::VImage image = decode(jpeg);
    EXPECT_EQ(image.bands(), 3);
    for (double value : image.getpoint(60, 70)) EXPECT_NEAR(value, 255, 2);
}

TEST_F(ImageOutput, PngKeepsAlphaAndCarriesTheSourceResolution) {
    const std::string png = solid_png(130, 140, {10, 20, 30, 40}, Resolution{150, 150});
    const std::string out = convert_image_bytes(png, "png");
    const vips::VImage image = decode(out);
    EXPECT_EQ(image.bands(), 4);
    EXPECT_EQ(image.getpoint(5, 5), (std::vector<double>{10, 20, 30, 40}));
    const auto dpi = read_stored_resolution(out);
    ASSERT_TRUE(dpi);
    EXPECT_NEAR(dpi->x, 150, 0.02);  // 5906 px/m
    // No stored resolution: none recorded, whatever libvips assumes.
    EXPECT_FALSE(read_stored_resolution(convert_image_bytes(solid_png(130, 140, {1, 2, 3}), "png")));
    EXPECT_FALSE(read_stored_resolution(convert_image_bytes(solid_png(130, 140, {1, 2, 3}), "jpg")));
}

TEST_F(ImageOutput, RefusesUnknownFormatsAndUnreadableImages) {
    const std::string png = solid_png(130, 140, {1, 2, 3});
    try {
        convert_image_bytes(png, "webp");
        FAIL() << "webp accepted";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "图片输出格式无效");
    }
    EXPECT_THROW(convert_image_bytes(png.substr(0, 60), "png"), vips::VError);
}

}  // namespace
}  // namespace fotaro
