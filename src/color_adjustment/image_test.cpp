#include "color_adjustment/image.h"

#include "color_adjustment/pixel_ops.h"
#include "core/parallel_ranges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace fotaro {
namespace {

class VipsImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_color_adjustment_tests"), 0); }
};

Image counting_image(int width, int height, int channels) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * channels);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return Image(width, height, channels, std::move(bytes));
}

TEST(Image, RefusesBadShapes) {
    EXPECT_THROW(Image(0, 5, 3), std::invalid_argument);
    EXPECT_THROW(Image(5, 5, 2), std::invalid_argument);
    EXPECT_THROW(Image(2, 2, 3, std::vector<std::uint8_t>(11)), std::invalid_argument);
}

TEST(Image, PixelsAreInterleavedRowByRow) {
    Image image = counting_image(3, 2, 4);
    EXPECT_EQ(image.pixel(0, 1) - image.data(), 12);
    EXPECT_EQ(image.pixel(2, 1)[3], image.data()[(1 * 3 + 2) * 4 + 3]);
    image.pixel(1, 0)[2] = 99;
    EXPECT_EQ(image.data()[6], 99);
}

TEST_F(VipsImages, RoundTripKeepsEveryByte) {
    for (int channels : {1, 3, 4}) {
        const Image image = counting_image(17, 9, channels);
        const vips::VImage converted = image.to_vips();
        EXPECT_EQ(converted.bands(), channels);
        EXPECT_EQ(converted.interpretation(), channels == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
        EXPECT_EQ(Image::from_vips(converted), image);
    }
}

TEST_F(VipsImages, ConvertedImageOwnsItsPixels) {
    vips::VImage converted = [] { return counting_image(4, 4, 3).to_vips(); }();
    EXPECT_EQ(Image::from_vips(converted), counting_image(4, 4, 3));
}

TEST_F(VipsImages, GreyWithAlphaBecomesRgba) {
    const vips::VImage grey = vips::VImage::black(2, 1).new_from_image(std::vector<double>{40, 200});
    const Image image = Image::from_vips(grey.cast(VIPS_FORMAT_UCHAR));
    ASSERT_EQ(image.channels(), 4);
    EXPECT_EQ(std::vector<int>(image.pixel(1, 0), image.pixel(1, 0) + 4), (std::vector<int>{40, 40, 40, 200}));
}

TEST_F(VipsImages, SixteenBitBecomesEightBit) {
    const vips::VImage deep =
        vips::VImage::black(1, 1)
            .cast(VIPS_FORMAT_USHORT)
            .new_from_image(std::vector<double>{65535, 0, 32896})
            .copy(vips::VImage::option()->set("interpretation", static_cast<int>(VIPS_INTERPRETATION_RGB16)));
    const Image image = Image::from_vips(deep);
    ASSERT_EQ(image.channels(), 3);
    EXPECT_EQ(std::vector<int>(image.pixel(0, 0), image.pixel(0, 0) + 3), (std::vector<int>{255, 0, 128}));
}

TEST(ToRgb, SpreadsGreyAndDropsAlpha) {
    const Image grey(1, 1, 1, {77});
    EXPECT_EQ(to_rgb(grey).pixels(), (std::vector<std::uint8_t>{77, 77, 77}));
    const Image rgba(1, 1, 4, {1, 2, 3, 4});
    EXPECT_EQ(to_rgb(rgba).pixels(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ClampByte, RoundsHalvesToEvenThenClamps) {
    const std::vector<std::pair<double, int>> cases = {{0.5, 0},      {1.5, 2},     {2.5, 2},   {127.5, 128},
                                                       {126.49, 126}, {-0.6, 0},    {-300, 0},  {254.5, 254},
                                                       {255.4, 255},  {255.5, 255}, {1e9, 255}, {99.5000001, 100}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(clamp_byte(value), expected) << value;
}

TEST(WithRgb, PutsTheSourceAlphaBack) {
    const Image rgba(2, 1, 4, {1, 2, 3, 10, 4, 5, 6, 20});
    const Image rgb(2, 1, 3, {7, 8, 9, 11, 12, 13});
    EXPECT_EQ(with_rgb(rgba, rgb).pixels(), (std::vector<std::uint8_t>{7, 8, 9, 10, 11, 12, 13, 20}));
    const Image plain(2, 1, 3, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(with_rgb(plain, rgb), rgb);
    EXPECT_THROW(with_rgb(rgba, Image(3, 1, 3)), std::invalid_argument);
}

TEST(MapRgb, TransformsColourAndKeepsAlpha) {
    const auto swap = [](Rgb p) { return Rgb{p[2], p[1], static_cast<std::uint8_t>(p[0] / 2)}; };
    const Image rgba(2, 1, 4, {10, 20, 30, 40, 50, 60, 70, 80});
    EXPECT_EQ(map_rgb(rgba, swap).pixels(), (std::vector<std::uint8_t>{30, 20, 5, 40, 70, 60, 25, 80}));
    const Image grey(1, 1, 1, {100});
    const Image mapped = map_rgb(grey, swap);
    EXPECT_EQ(mapped.channels(), 3);
    EXPECT_EQ(mapped.pixels(), (std::vector<std::uint8_t>{100, 100, 50}));
}

TEST(ParallelRanges, CoversEveryItemOnce) {
    for (std::size_t count : {0u, 1u, 5u, 1000u, 100001u}) {
        std::vector<std::atomic<int>> seen(count);
        parallel_ranges(count, 100, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i << " of " << count;
    }
}

TEST(ParallelRanges, RethrowsFromAnyRange) {
    EXPECT_THROW(parallel_ranges(1000, 1,
                                 [](std::size_t begin, std::size_t) {
                                     if (begin > 0) throw std::runtime_error("late range failed");
                                 }),
                 std::runtime_error);
}

}  // namespace
}  // namespace fotaro
