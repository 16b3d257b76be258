// The reference retouch plug-in (plugins/retouch) as the service loads it from
// retouch_module/ beside the program: its exports and capabilities, the render
// without strokes, each tool on a made-up image, scopes and the neck mask.
#include "color_adjustment/adjustment_renderer.h"
#include "color_adjustment/retouch_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const int W = 120, H = 100;

RetouchLoader& reference_loader() {
    static RetouchLoader loader([] { return std::vector<fs::path>{FOTARO_RETOUCH_MODULE_DIR}; });
    return loader;
}

BrushStroke stroke(const char* tool, std::vector<std::pair<double, double>> points, double size,
                   JsonValue extra = JsonValue::object()) {
    BrushStroke::Fields fields;
    fields.tool = tool;
    fields.points = JsonValue::array();
    for (const auto& [x, y] : points) fields.points.push_back({x, y});
    fields.size = size;
    fields.feather = extra.value("feather", 0.0);
    fields.strength = extra.value("strength", 1.0);
    if (extra.contains("texture_preserve")) fields.texture_preserve = extra["texture_preserve"];
    if (extra.contains("source_point")) fields.source_point = extra["source_point"];
    if (extra.contains("scope")) fields.scope = extra["scope"];
    if (extra.contains("color")) fields.color = extra["color"];
    return BrushStroke(fields);
}

// Mid grey with fine seeded noise of the given amplitude.
Image textured(int amplitude, unsigned seed = 7) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> noise(-amplitude, amplitude);
    Image image(W, H, 3);
    for (std::size_t i = 0; i < image.pixel_count() * 3; ++i)
        image.data()[i] = static_cast<std::uint8_t>(150 + noise(engine));
    return image;
}

Image render(const Image& image, const std::vector<BrushStroke>& strokes, const BalanceMasks* masks = nullptr,
             const GlobalAdjustments& adjustments = {}) {
    return reference_loader().apply_retouch(image, adjustments, BalanceSettings(), masks, strokes, {});
}

// Mean of channel 0 over the disc of radius r round (cx, cy) in pixels.
double disc_mean(const Image& image, double cx, double cy, double r) {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > r) continue;
            sum += image.pixel(x, y)[0];
            ++count;
        }
    }
    return sum / count;
}

double disc_deviation(const Image& image, double cx, double cy, double r) {
    const double mean = disc_mean(image, cx, cy, r);
    double sum = 0;
    int count = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > r) continue;
            sum += std::pow(image.pixel(x, y)[0] - mean, 2);
            ++count;
        }
    }
    return std::sqrt(sum / count);
}

// True when every pixel further than distance from (cx, cy) is the same in both.
bool same_outside(const Image& a, const Image& b, double cx, double cy, double distance) {
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= distance) continue;
            for (int c = 0; c < a.channels(); ++c) {
                if (a.pixel(x, y)[c] != b.pixel(x, y)[c]) return false;
            }
        }
    }
    return true;
}

TEST(RetouchPlugin, LoadsWithEveryExport) {
    const auto module = reference_loader().get_retouch_module();
    ASSERT_NE(module, nullptr) << "the build puts retouch_module/ beside the program";
    for (const char* operation : {"capabilities", "rasterize_mask_strokes", "rasterize_stroke", "apply_soft_skin",
                                  "apply_heal", "apply_clone", "_apply_paint", "apply_edit_state"}) {
        EXPECT_TRUE(module->has(operation)) << operation;
    }
    const JsonValue capabilities = reference_loader().retouch_capabilities();
    EXPECT_EQ(capabilities["manualRetouch"], true);
    EXPECT_EQ(capabilities["neckMask"], true);
    EXPECT_EQ(capabilities["pluginApiVersion"], 1);
    EXPECT_EQ(capabilities["pluginVersion"], "1.0.0");
}

TEST(RetouchPlugin, NoStrokesIsTheBaseRender) {
    Image image = textured(20);
    GlobalAdjustments::Fields fields;
    fields.exposure = 0.3;
    fields.saturation = -0.2;
    const GlobalAdjustments adjustments(fields);
    BalanceMasks masks;
    masks.set("face", Image(W, H, 1, std::vector<std::uint8_t>(W * H, 255)));
    BalanceSettings::Fields balance;
    balance.enabled = true;
    balance.sensitivity = 1;
    balance.strength = 1;
    const BalanceSettings on(balance);
    EXPECT_EQ(reference_loader().apply_retouch(image, adjustments, on, &masks, {}, {}),
              apply_base_edit_state(image, adjustments, on, masks));
}

TEST(RetouchPlugin, HealRemovesADarkSpot) {
    Image image = textured(4);
    const double cx = 60, cy = 50;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= 5) std::fill(image.pixel(x, y), image.pixel(x, y) + 3, 60);
        }
    }
    const Image healed = render(image, {stroke("heal", {{cx / W, cy / H}}, 20, {{"feather", 0.3}})});
    const double before = std::abs(disc_mean(image, cx, cy, 5) - 150);
    const double after = std::abs(disc_mean(healed, cx, cy, 5) - 150);
    EXPECT_LT(after, 0.2 * before) << before << " -> " << after;
    EXPECT_TRUE(same_outside(healed, image, cx, cy, 11));
}

TEST(RetouchPlugin, CloneCopiesFromTheSourcePoint) {
    Image image(W, H, 3);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = x < W / 2 ? 200 : 10, p[1] = static_cast<std::uint8_t>(y), p[2] = x < W / 2 ? 10 : 200;
        }
    }
    // A stroke at (30, 50) copying from (90, 40): 60 to the right, 10 up.
    const Image cloned = render(image, {stroke("clone", {{0.25, 0.5}}, 16, {{"source_point", {0.75, 0.4}}})});
    for (int y = 45; y < 55; ++y) {
        for (int x = 25; x < 35; ++x) {
            ASSERT_EQ(cloned.pixel(x, y)[0], 10);
            ASSERT_EQ(cloned.pixel(x, y)[1], y - 10);
            ASSERT_EQ(cloned.pixel(x, y)[2], 200);
        }
    }
    EXPECT_TRUE(same_outside(cloned, image, 30, 50, 9));
}

TEST(RetouchPlugin, PaintAtTextureZeroGivesTheColour) {
    const Image image = textured(10);
    const Image painted =
        render(image, {stroke("paint", {{0.3, 0.5}, {0.7, 0.5}}, 12, {{"color", "#336699"}, {"texture_preserve", 0}})});
    for (int x = 40; x < 80; ++x) {
        const std::uint8_t* p = painted.pixel(x, 50);
        ASSERT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0x33, 0x66, 0x99})) << x;
    }
    // With texture kept, the colour carries the image's detail.
    const Image textured_paint = render(image, {stroke("paint", {{0.3, 0.5}, {0.7, 0.5}}, 12, {{"color", "#336699"}})});
    EXPECT_GT(disc_deviation(textured_paint, 60, 50, 4), 2);
    EXPECT_NEAR(disc_mean(textured_paint, 60, 50, 4), 0x33, 4);
}

TEST(RetouchPlugin, SmoothLowersNoiseButNotOnProtectedFeatures) {
    const Image image = textured(30);
    BalanceMasks masks;
    Image features(W, H, 1);
    for (int y = 0; y < H; ++y) {
        for (int x = 80; x < W; ++x) *features.pixel(x, y) = 255;
    }
    masks.set("protected", features);
    const Image smoothed =
        render(image, {stroke("smooth", {{0.1, 0.5}, {0.9, 0.5}}, 40, {{"texture_preserve", 0}})}, &masks);
    EXPECT_LT(disc_deviation(smoothed, 40, 50, 10), 0.5 * disc_deviation(image, 40, 50, 10));
    for (int y = 0; y < H; ++y) {
        for (int x = 80; x < W; ++x) ASSERT_EQ(smoothed.pixel(x, y)[0], image.pixel(x, y)[0]);
    }
}

TEST(RetouchPlugin, EraseRestoresTheBaseRender) {
    const Image image = textured(10);
    const Image restored =
        render(image, {stroke("paint", {{0.5, 0.5}}, 20, {{"color", "#ff0000"}}), stroke("erase", {{0.5, 0.5}}, 40)});
    EXPECT_EQ(restored, image);
    const Image half = render(image, {stroke("paint", {{0.5, 0.5}}, 20, {{"color", "#ff0000"}}),
                                      stroke("erase", {{0.5, 0.5}}, 40, {{"strength", 0.5}})});
    EXPECT_NE(half, image);
}

TEST(RetouchPlugin, ScopeLimitsStrokesToTheirMask) {
    const Image image = textured(0);
    BalanceMasks masks;
    Image face(W, H, 1);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W / 2; ++x) *face.pixel(x, y) = 255;
    }
    masks.set("face", face);
    const JsonValue red = {{"color", "#ff0000"}, {"texture_preserve", 0}};
    JsonValue face_scope = red, neck_scope = red;
    face_scope["scope"] = "face";
    neck_scope["scope"] = "neck";
    const Image painted = render(image, {stroke("paint", {{0.3, 0.5}, {0.7, 0.5}}, 10, face_scope)}, &masks);
    EXPECT_EQ(painted.pixel(50, 50)[0], 255);
    EXPECT_EQ(painted.pixel(70, 50)[0], 150);
    // Without a neck mask a neck stroke paints nothing.
    EXPECT_EQ(render(image, {stroke("paint", {{0.5, 0.5}}, 10, neck_scope)}, &masks), image);
}

TEST(RetouchPlugin, BalanceStrokePullsTowardMidGrey) {
    Image image(W, H, 3, std::vector<std::uint8_t>(W * H * 3, 100));
    BalanceSettings::Fields fields;
    fields.sensitivity = 1;
    const BalanceSettings settings(fields);
    const Image balanced = reference_loader().apply_retouch(
        image, {}, settings, nullptr, {stroke("balance", {{0.5, 0.5}}, 30, {{"strength", 1.0}})}, {});
    EXPECT_EQ(balanced.pixel(60, 50)[0], 128);
    EXPECT_EQ(balanced.pixel(5, 5)[0], 100);
}

TEST(RetouchPlugin, NeckMaskPaintAndEraseInOrder) {
    RetouchLoader& loader = reference_loader();
    EXPECT_FALSE(loader.rasterize_retouch_mask({}, W, H));
    const std::optional<Image> mask = loader.rasterize_retouch_mask(
        {stroke("paint", {{0.2, 0.8}, {0.8, 0.8}}, 20), stroke("erase", {{0.5, 0.8}}, 20)}, W, H);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->channels(), 1);
    EXPECT_EQ(*mask->pixel(30, 80), 255);
    EXPECT_EQ(*mask->pixel(60, 80), 0);
    EXPECT_EQ(*mask->pixel(30, 20), 0);
    // Erasing everything leaves no mask.
    EXPECT_FALSE(
        loader.rasterize_retouch_mask({stroke("paint", {{0.5, 0.5}}, 10), stroke("erase", {{0.5, 0.5}}, 40)}, W, H));
}

TEST(RetouchPlugin, SingleToolExports) {
    const auto module = reference_loader().get_retouch_module();
    ASSERT_NE(module, nullptr);
    const Image image = textured(20);
    Image mask(W, H, 1);
    for (int y = 40; y < 60; ++y) {
        for (int x = 50; x < 70; ++x) *mask.pixel(x, y) = 255;
    }
    const Image stroke_mask = module->rasterize_stroke(stroke("paint", {{0.5, 0.5}}, 10), W, H);
    EXPECT_EQ(*stroke_mask.pixel(60, 50), 255);
    EXPECT_EQ(*stroke_mask.pixel(60, 60), 0);
    const Image painted = module->apply_paint(image, &mask, 1, "#00ff00", 0);
    EXPECT_EQ(painted.pixel(55, 45)[1], 255);
    EXPECT_EQ(painted.pixel(10, 10)[1], image.pixel(10, 10)[1]);
    EXPECT_LT(disc_deviation(module->apply_soft_skin(image, &mask, 1, 0), 60, 50, 8), disc_deviation(image, 60, 50, 8));
    EXPECT_EQ(module->apply_heal(image, nullptr, 0).pixels(), image.pixels());
    EXPECT_EQ(module->apply_clone(image, &mask, {0.1, 0.1}, 1).pixel(60, 50)[0], image.pixel(12, 10)[0]);
    // A failure inside the plug-in comes back as an error, not a crash.
    EXPECT_THROW(module->apply_heal(Image(W, H, 1), nullptr, 1), std::runtime_error);
}

}  // namespace
}  // namespace fotaro
