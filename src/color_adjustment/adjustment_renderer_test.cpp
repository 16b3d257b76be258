#include "color_adjustment/adjustment_renderer.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <vector>

namespace fotaro {
namespace {

using Pixel = std::vector<int>;

// A one-row image holding the given pixels (3 or 4 values each).
Image row_of(const std::vector<Pixel>& pixels) {
    const int channels = static_cast<int>(pixels.at(0).size());
    std::vector<std::uint8_t> bytes;
    for (const Pixel& pixel : pixels) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return Image(static_cast<int>(pixels.size()), 1, channels, std::move(bytes));
}

std::vector<Pixel> pixels_of(const Image& image) {
    std::vector<Pixel> pixels;
    for (int x = 0; x < image.width(); ++x) {
        const std::uint8_t* p = image.pixel(x, 0);
        pixels.emplace_back(p, p + image.channels());
    }
    return pixels;
}

GlobalAdjustments adjust(const std::function<void(GlobalAdjustments::Fields&)>& change) {
    GlobalAdjustments::Fields fields;
    change(fields);
    return GlobalAdjustments(fields);
}

std::vector<Pixel> render(const std::vector<Pixel>& pixels, const GlobalAdjustments& adjustments) {
    return pixels_of(apply_global_adjustments(row_of(pixels), adjustments));
}

Image random_image(int width, int height, int channels, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> level(0, 255);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * channels);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(level(engine));
    return Image(width, height, channels, std::move(bytes));
}

GlobalAdjustments everything_set() {
    return adjust([](auto& f) {
        f.exposure = 0.4;
        f.contrast = 0.3;
        f.highlights = -0.5;
        f.shadows = 0.6;
        f.whites = 0.2;
        f.blacks = -0.3;
        f.temperature = 0.4;
        f.tint = -0.2;
        f.saturation = 0.3;
        f.vibrance = 0.5;
        f.hsl = JsonValue::array({JsonValue::array({"red", 0.05, 0.2, 0.1}), JsonValue::array({"blue", -0.1, 0.3, 0})});
        f.rgb = JsonValue{{"g", 0.05}};
        f.curve = JsonValue::array({JsonValue::array({0, 0.05}), JsonValue::array({0.6, 0.7})});
    });
}

TEST(ApplyGlobalAdjustments, DefaultsGiveAnIdenticalCopy) {
    for (int channels : {3, 4}) {
        const Image image = random_image(37, 11, channels, 7);
        EXPECT_EQ(apply_global_adjustments(image, GlobalAdjustments()), image);
    }
}

TEST(ApplyGlobalAdjustments, RefusesGreyImages) {
    try {
        apply_global_adjustments(Image(4, 4, 1), everything_set());
        FAIL() << "grey image accepted";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "image must be RGB or RGBA");
    }
}

TEST(ApplyGlobalAdjustments, AlphaIsKeptAndDoesNotAffectColour) {
    // Large enough to be split over threads, with a partial last block.
    const Image rgba = random_image(613, 301, 4, 11);
    const Image result = apply_global_adjustments(rgba, everything_set());
    ASSERT_EQ(result.channels(), 4);

    Image rgb_only = to_rgb(rgba);
    const Image rgb_result = apply_global_adjustments(rgb_only, everything_set());
    std::size_t colour_changes = 0;
    for (std::size_t i = 0; i < rgba.pixel_count(); ++i) {
        ASSERT_EQ(result.data()[i * 4 + 3], rgba.data()[i * 4 + 3]) << "alpha of pixel " << i;
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(result.data()[i * 4 + c], rgb_result.data()[i * 3 + c]) << "pixel " << i;
            colour_changes += result.data()[i * 4 + c] != rgba.data()[i * 4 + c];
        }
    }
    EXPECT_GT(colour_changes, rgba.pixel_count());  // the adjustments did act
}

struct PixelCase {
    const char* what;
    std::function<void(GlobalAdjustments::Fields&)> change;
    std::vector<Pixel> input;
    std::vector<Pixel> expected;
};

void PrintTo(const PixelCase& c, std::ostream* out) { *out << c.what; }

class KnownPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(KnownPixels, MatchTheFormulas) {
    EXPECT_EQ(render(GetParam().input, adjust(GetParam().change)), GetParam().expected) << GetParam().what;
}

JsonValue points(std::initializer_list<std::pair<double, double>> list) {
    JsonValue curve = JsonValue::array();
    for (const auto& [x, y] : list) curve.push_back(JsonValue::array({x, y}));
    return curve;
}

INSTANTIATE_TEST_SUITE_P(
    Tone, KnownPixels,
    ::testing::Values(
        PixelCase{"exposure 1 doubles, then clips",
                  [](auto& f) { f.exposure = 1; },
                  {{100, 100, 100}, {200, 0, 0}, {0, 64, 127}},
                  {{200, 200, 200}, {255, 0, 0}, {0, 128, 254}}},
        PixelCase{
            "exposure -1 halves, halves to even", [](auto& f) { f.exposure = -1; }, {{101, 103, 2}}, {{50, 52, 1}}},
        PixelCase{"contrast -1 is mid-grey, 127.5 rounds to 128",
                  [](auto& f) { f.contrast = -1; },
                  {{0, 0, 0}, {255, 255, 255}, {12, 200, 77}},
                  {{128, 128, 128}, {128, 128, 128}, {128, 128, 128}}},
        PixelCase{"contrast 0.5 stretches around mid-grey",
                  [](auto& f) { f.contrast = 0.5; },
                  {{64, 191, 128}, {200, 0, 255}},
                  {{32, 223, 128}, {236, 0, 255}}},
        // L = 0.749 gives w_h = 0.498: + 0.1245 -> 222.75.
        PixelCase{"highlights",
                  [](auto& f) { f.highlights = 1; },
                  {{191, 191, 191}, {100, 100, 100}},
                  {{223, 223, 223}, {100, 100, 100}}},
        // L = 0.251 gives w_s = 0.498: - 0.1245 -> 32.25.
        PixelCase{"shadows",
                  [](auto& f) { f.shadows = -1; },
                  {{64, 64, 64}, {200, 200, 200}},
                  {{32, 32, 32}, {200, 200, 200}}},
        PixelCase{"whites add 0.2 L", [](auto& f) { f.whites = 1; }, {{100, 100, 100}}, {{120, 120, 120}}},
        PixelCase{"blacks add 0.2 (1 - L)", [](auto& f) { f.blacks = 1; }, {{100, 100, 100}}, {{131, 131, 131}}},
        // L is taken once after contrast: highlights -1 brings 200 to 0.642, and
        // whites still add 0.2 * 0.784 (not 0.2 * 0.642, which would give 196).
        PixelCase{"luma is computed once",
                  [](auto& f) {
                      f.highlights = -1;
                      f.whites = 1;
                  },
                  {{200, 200, 200}},
                  {{204, 204, 204}}},
        PixelCase{"temperature 1 moves red and blue by 30.6 levels",
                  [](auto& f) { f.temperature = 1; },
                  {{100, 100, 100}, {250, 0, 10}},
                  {{131, 100, 69}, {255, 0, 0}}},
        PixelCase{"temperature -1", [](auto& f) { f.temperature = -1; }, {{100, 100, 0}}, {{69, 100, 31}}},
        PixelCase{"tint 1 takes 20.4 levels from green",
                  [](auto& f) { f.tint = 1; },
                  {{100, 100, 100}, {0, 10, 0}},
                  {{100, 80, 100}, {0, 0, 0}}}));

INSTANTIATE_TEST_SUITE_P(
    Colour, KnownPixels,
    ::testing::Values(
        PixelCase{"saturation -1 leaves the lightness",
                  [](auto& f) { f.saturation = -1; },
                  {{200, 100, 50}},
                  {{125, 125, 125}}},
        // l = 0.490, s = 0.2; vibrance 1 takes s to 1 at the same hue and lightness.
        PixelCase{"vibrance 1 saturates fully", [](auto& f) { f.vibrance = 1; }, {{150, 100, 100}}, {{250, 0, 0}}},
        PixelCase{"red lightness whitens red, spares green",
                  [](auto& f) {
                      f.hsl = JsonValue::array({JsonValue::array({"red", 0, 0, 0.5})});
                  },
                  {{255, 0, 0}, {0, 255, 0}},
                  {{255, 255, 255}, {0, 255, 0}}},
        // Hue 0.1 is 0.1 from red: weight 1 - 0.1/0.13 = 0.2308, l = 0.6154 -> (255, 176.5, 58.8).
        PixelCase{"band weight falls linearly",
                  [](auto& f) {
                      f.hsl = JsonValue::array({JsonValue::array({"red", 0, 0, 0.5})});
                  },
                  {{255, 153, 0}},
                  {{255, 177, 59}}},
        // Hue 0.0196 is 0.1033 from magenta across 0: weight 0.2081 -> (255, 76.8, 53.1).
        PixelCase{"magenta reaches across red",
                  [](auto& f) {
                      f.hsl = JsonValue::array({JsonValue::array({"magenta", 0, 0, 0.5})});
                  },
                  {{255, 30, 0}},
                  {{255, 77, 53}}},
        PixelCase{"green does not reach that red",
                  [](auto& f) {
                      f.hsl = JsonValue::array({JsonValue::array({"green", 0, 0, 0.5})});
                  },
                  {{255, 30, 0}},
                  {{255, 30, 0}}},
        // Red moved to hue 1/3 by the first entry is then caught by the green one.
        PixelCase{"later entries weigh the moved hue",
                  [](auto& f) {
                      f.hsl = JsonValue::array(
                          {JsonValue::array({"red", 1.0 / 3, 0, 0}), JsonValue::array({"green", 0, 0, -0.5})});
                  },
                  {{255, 0, 0}},
                  {{0, 0, 0}}},
        PixelCase{"hue shift wraps around",
                  [](auto& f) {
                      f.hsl = JsonValue{{"blue", {{"hue", 0.5}}}};
                  },
                  {{0, 0, 255}},
                  {{255, 255, 0}}}));

INSTANTIATE_TEST_SUITE_P(
    OffsetsAndCurve, KnownPixels,
    ::testing::Values(PixelCase{"r and red add up",
                                [](auto& f) {
                                    f.rgb = JsonValue{{"r", 0.2}, {"red", 0.2}};
                                },
                                {{0, 10, 20}},
                                {{102, 10, 20}}},
                      PixelCase{"offsets per channel",
                                [](auto& f) {
                                    f.rgb = JsonValue{{"green", -0.2}, {"B", 1}};
                                },
                                {{0, 60, 20}},
                                {{0, 9, 255}}},
                      // Exposure takes red to 1.3, the clamp brings it to 1, the offset to 0.5.
                      PixelCase{"clamped before the offsets",
                                [](auto& f) {
                                    f.exposure = 1;
                                    f.rgb = JsonValue{{"r", -0.5}};
                                },
                                {{166, 0, 0}},
                                {{128, 0, 0}}},
                      PixelCase{"single point shifts uniformly",
                                [](auto& f) {
                                    f.curve = points({{0.1, 0.3}});
                                },
                                {{50, 0, 250}},
                                {{101, 51, 255}}},
                      PixelCase{"single point shift down clamps",
                                [](auto& f) {
                                    f.curve = points({{0.5, 0.3}});
                                },
                                {{30, 100, 255}},
                                {{0, 49, 204}}},
                      PixelCase{"flat outside the points",
                                [](auto& f) {
                                    f.curve = points({{0.2, 0.4}, {0.6, 0.8}});
                                },
                                {{0, 51, 255}},
                                {{102, 102, 204}}},
                      PixelCase{"sorted by x",
                                [](auto& f) {
                                    f.curve = points({{1, 1}, {0, 0.2}});
                                },
                                {{0, 255, 0}},
                                {{51, 255, 51}}},
                      // Below the shared x: towards the first point's 0.2; at and above it: from 0.8.
                      PixelCase{"equal x jumps",
                                [](auto& f) {
                                    f.curve = points({{0, 0}, {0.5, 0.2}, {0.5, 0.8}, {1, 1}});
                                },
                                {{127, 0, 191}},
                                {{51, 0, 229}}},
                      PixelCase{"the value at an equal x comes from the last point",
                                [](auto& f) {
                                    f.rgb = JsonValue{{"r", 0.5}};
                                    f.curve = points({{0.5, 0.2}, {0.5, 0.8}});
                                },
                                {{0, 127, 128}},
                                {{204, 51, 204}}},
                      PixelCase{"curve input is clamped first",
                                [](auto& f) {
                                    f.rgb = JsonValue{{"r", 1}};
                                    f.curve = points({{0, 0}, {1, 0.5}});
                                },
                                {{200, 0, 0}},
                                {{128, 0, 0}}}));

TEST(ApplyGlobalAdjustments, CurveNeverFalls) {
    std::vector<Pixel> ramp;
    for (int v = 0; v < 256; ++v) ramp.push_back({v, v, v});
    const auto falling = adjust([](auto& f) { f.curve = points({{0, 0}, {0.5, 0.3}, {1, 0.2}}); });
    const auto held = adjust([](auto& f) { f.curve = points({{0, 0}, {0.5, 0.3}, {1, 0.3}}); });
    const std::vector<Pixel> result = render(ramp, falling);
    EXPECT_EQ(result, render(ramp, held));
    for (int v = 1; v < 256; ++v) EXPECT_GE(result[v][0], result[v - 1][0]) << v;
    EXPECT_EQ(result[255], result[128]);
    EXPECT_EQ(result[255][0], 76);  // 0.3 * 255 = 76.5 in float, halves to even
}

TEST(ApplyGlobalAdjustments, NeutralHslEntryStillConvertsThroughHls) {
    // An HSL entry with no shift counts as an adjustment; the round trip through
    // HLS must leave every colour where it was (to within one level).
    const Image image = random_image(64, 64, 3, 3);
    const Image result = apply_global_adjustments(image, adjust([](auto& f) {
                                                      f.hsl = JsonValue::array({JsonValue::array({"red", 0, 0, 0})});
                                                  }));
    for (std::size_t i = 0; i < image.pixels().size(); ++i) {
        ASSERT_NEAR(result.pixels()[i], image.pixels()[i], 1) << i;
    }
}

}  // namespace
}  // namespace fotaro
