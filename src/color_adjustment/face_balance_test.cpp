// Face balance on hand-made analyses and masks: the mask builder's checks and
// masks, the metrics and their messages, paired and single-mask correction, the
// service's render, and the portrait darkened on one side.
#include "color_adjustment/face_balance.h"

#include "color_adjustment/adjustment_renderer.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const int W = 100, H = 80;

Image filled(int width, int height, int channels, std::uint8_t value) {
    return Image(width, height, channels,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * channels, value));
}

// Sets every pixel of the box [x0, x1) x [y0, y1) to value in every channel.
void paint_box(Image& image, int x0, int y0, int x1, int y1, std::uint8_t value) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) std::fill(image.pixel(x, y), image.pixel(x, y) + image.channels(), value);
    }
}

// A ready analysis of a W x H image: the face is everything, the protected
// feature a box in the middle, the cheeks one region each, midline x = 0.5.
FaceAnalysis ready_analysis() {
    FaceAnalysis analysis;
    analysis.status = "ready";
    analysis.confidence = 0.9;
    analysis.midline = {0.5, 0.3, 0.5, 0.8};
    analysis.face_mask = filled(W, H, 1, 255);
    analysis.protected_mask = Image(W, H, 1);
    paint_box(*analysis.protected_mask, 45, 10, 55, 20, 255);
    analysis.left_regions = {{0.1, 0.25, 0.4, 0.75}};
    analysis.right_regions = {{0.6, 0.25, 0.9, 0.75}};
    return analysis;
}

BalanceSettings settings(bool enabled, double sensitivity, double strength, const char* scope = "face") {
    BalanceSettings::Fields fields;
    fields.enabled = enabled;
    fields.sensitivity = sensitivity;
    fields.strength = strength;
    fields.scope = scope;
    return BalanceSettings(fields);
}

std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const InvalidValue& error) {
        return error.what();
    }
    return "(no error)";
}

const JsonValue SIZE = {W, H};

TEST(FaceBalance, RegionMask) {
    const double nan = std::nan("");
    const struct {
        std::vector<RegionBox> regions;
        int x0, y0, x1, y1;  // the filled box; x1 == x0 for none
    } cases[] = {
        {{{0.1, 0.25, 0.4, 0.75}}, 10, 20, 40, 60}, {{{0.101, 0.251, 0.399, 0.749}}, 10, 20, 40, 60},  // floor and ceil
        {{{-1, -1, 0.05, 2}}, 0, 0, 5, 80},                                                            // clamped
        {{{0.5, 0.5, 0.5, 0.9}}, 0, 0, 0, 0},                                                          // empty
        {{{nan, 0.1, 0.2, 0.3}}, 0, 0, 0, 0},                                                          // skipped
    };
    for (const auto& c : cases) {
        const Image mask = detail::region_mask(c.regions, W, H);
        int count = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
                count += *mask.pixel(x, y) == 255;
                ASSERT_EQ(*mask.pixel(x, y), inside ? 255 : 0) << x << "," << y;
            }
        }
        EXPECT_EQ(count, (c.x1 - c.x0) * (c.y1 - c.y0));
    }
}

TEST(FaceBalance, HistogramQuantilesAndRobustLightness) {
    detail::Histogram histogram{};
    histogram[42] = 1;
    EXPECT_EQ(detail::histogram_quantile(histogram, 0.02), 42);
    EXPECT_EQ(detail::histogram_quantile(histogram, 0.98), 42);
    histogram = {};
    for (int v = 0; v < 100; ++v) histogram[static_cast<std::size_t>(v)] = 1;
    EXPECT_EQ(detail::histogram_quantile(histogram, 0.02), 1);   // rank floor(99 * 0.02) = 1
    EXPECT_EQ(detail::histogram_quantile(histogram, 0.98), 97);  // rank 97
    EXPECT_EQ(detail::histogram_quantile(histogram, 0.5), 49);

    // One sample: low = high = that value.
    Image lightness(4, 1, 1, {10, 20, 30, 40});
    const detail::RobustValue single = detail::robust_lab_l(lightness, Image(4, 1, 1, {0, 0, 9, 0}));
    ASSERT_TRUE(single.value);
    EXPECT_EQ(*single.value, 30);
    EXPECT_EQ(single.count, 1u);
    const detail::RobustValue none = detail::robust_lab_l(lightness, Image(4, 1, 1));
    EXPECT_FALSE(none.value);
    EXPECT_EQ(none.count, 0u);
}

TEST(FaceBalance, MaskBuilderChecksInOrder) {
    const Image neck_rgb = filled(W, H, 3, 255);
    const Image neck_small = filled(W - 1, H, 1, 255);
    const struct {
        const char* name;
        std::function<void(FaceAnalysis&, JsonValue&, const Image*&)> change;
        const char* message;
    } cases[] = {
        {"unavailable", [](FaceAnalysis& a, JsonValue&, const Image*&) { a.status = "unavailable"; },
         "ready face analysis is required"},
        {"size of one",
         [](FaceAnalysis&, JsonValue& s, const Image*&) {
             s = {1, H};
         },
         "image size is invalid"},
        {"size not integers",
         [](FaceAnalysis&, JsonValue& s, const Image*&) {
             s = {100.5, H};
         },
         "image size is invalid"},
        {"size of three",
         [](FaceAnalysis&, JsonValue& s, const Image*&) {
             s = {W, H, 3};
         },
         "image size is invalid"},
        {"size too large",
         [](FaceAnalysis&, JsonValue& s, const Image*&) {
             s = {100000, 100000};
         },
         "image size is invalid"},
        {"no masks", [](FaceAnalysis& a, JsonValue&, const Image*&) { a.protected_mask.reset(); },
         "face analysis masks are unavailable"},
        {"mask size",
         [](FaceAnalysis&, JsonValue& s, const Image*&) {
             s = {W, H + 1};
         },
         "face analysis mask size does not match image"},
        {"neck mask RGB", [&](FaceAnalysis&, JsonValue&, const Image*& n) { n = &neck_rgb; },
         "neck mask size does not match image"},
        {"neck mask size", [&](FaceAnalysis&, JsonValue&, const Image*& n) { n = &neck_small; },
         "neck mask size does not match image"},
        {"no midline",
         [](FaceAnalysis& a, JsonValue&, const Image*&) {
             a.midline = {0.5, 0.3, 0.5};
         },
         "face analysis midline is unavailable"},
        {"midline NaN", [](FaceAnalysis& a, JsonValue&, const Image*&) { a.midline[2] = std::nan(""); },
         "face analysis midline is invalid"},
    };
    for (const auto& c : cases) {
        FaceAnalysis analysis = ready_analysis();
        JsonValue size = SIZE;
        const Image* neck = nullptr;
        c.change(analysis, size, neck);
        EXPECT_EQ(message_of([&] { build_face_balance_masks(analysis, size, neck); }), c.message) << c.name;
    }
}

TEST(FaceBalance, MasksSplitAlongTheMidline) {
    FaceAnalysis analysis = ready_analysis();
    analysis.midline = {0.3, 0.0, 0.7, 1.0};  // a slanted line from x 30 at the top to x 70 at the bottom
    const BalanceMasks masks = build_face_balance_masks(analysis, SIZE);
    std::vector<std::string> names;
    for (const auto& [name, mask] : masks.entries()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"face", "left", "right", "left_face", "right_face", "protected"}));
    const Image& left_face = *masks.find("left_face");
    const Image& right_face = *masks.find("right_face");
    // Far from the line each side is solid; on the line both are about half.
    EXPECT_EQ(*left_face.pixel(5, 40), 255);
    EXPECT_EQ(*right_face.pixel(5, 40), 0);
    EXPECT_EQ(*right_face.pixel(95, 40), 255);
    EXPECT_EQ(*left_face.pixel(95, 40), 0);
    EXPECT_EQ(*left_face.pixel(30, 79), 255);        // left of the line's lower end
    EXPECT_EQ(*right_face.pixel(70, 1), 255);        // right of its upper end
    EXPECT_NEAR(*left_face.pixel(50, 40), 160, 40);  // the line pixel belongs to both halves
    EXPECT_NEAR(*right_face.pixel(50, 40), 160, 40);
    EXPECT_EQ(*masks.find("left"), detail::region_mask(analysis.left_regions, W, H));
    // The protected box keeps full protection and fades out beyond its edge.
    const Image& features = *masks.find("protected");
    EXPECT_EQ(*features.pixel(50, 15), 255);
    EXPECT_EQ(*features.pixel(54, 15), 255);
    EXPECT_GT(*features.pixel(57, 15), 0);
    EXPECT_LT(*features.pixel(57, 15), 255);
    EXPECT_EQ(*features.pixel(10, 60), 0);
    EXPECT_EQ(masks.find("neck"), nullptr);

    // An all-black neck mask counts as none.
    const Image black(W, H, 1);
    const BalanceMasks with_black = build_face_balance_masks(analysis, SIZE, &black);
    EXPECT_EQ(with_black.find("neck"), nullptr);
    EXPECT_EQ(*with_black.find("left"), *masks.find("left"));
}

TEST(FaceBalance, NeckMaskExtendsFaceAndSamples) {
    FaceAnalysis analysis = ready_analysis();
    analysis.face_mask = Image(W, H, 1);
    paint_box(*analysis.face_mask, 20, 0, 80, 60, 255);
    Image neck(W, H, 1);
    paint_box(neck, 30, 60, 70, 80, 200);
    const BalanceMasks masks = build_face_balance_masks(analysis, SIZE, &neck);
    // The neck band is feathered at its edges.
    EXPECT_EQ(*masks.find("neck")->pixel(50, 70), 200);
    EXPECT_LT(*masks.find("neck")->pixel(30, 70), 150);
    EXPECT_GT(*masks.find("neck")->pixel(29, 70), 0);
    EXPECT_EQ(*masks.find("face")->pixel(40, 70), 200);
    EXPECT_EQ(*masks.find("face")->pixel(40, 30), 255);
    // Sample masks take the neck half on their side, unsoftened.
    EXPECT_EQ(*masks.find("left")->pixel(35, 70), 200);
    EXPECT_EQ(*masks.find("left")->pixel(65, 70), 0);
    EXPECT_EQ(*masks.find("right")->pixel(65, 70), 200);
    EXPECT_EQ(*masks.find("right")->pixel(35, 70), 0);
    EXPECT_EQ(*masks.find("left_face")->pixel(35, 70), 200);
}

// The grey value whose L* level (0 ... 255) is level.
std::uint8_t grey_with_lightness(int level) {
    for (int v = 0; v < 256; ++v) {
        const Image pixel(1, 1, 3,
                          {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v)});
        if (*detail::lab_lightness(pixel).data() == level) return static_cast<std::uint8_t>(v);
    }
    ADD_FAILURE() << "no grey of lightness " << level;
    return 0;
}

// An image with the left half grey of lightness left and the right half right.
Image two_sided(int left, int right, int channels = 3) {
    Image image = filled(W, H, channels, grey_with_lightness(right));
    paint_box(image, 0, 0, W / 2, H, grey_with_lightness(left));
    return image;
}

TEST(FaceBalance, MetricsOfTwoSides) {
    const Image image = two_sided(130, 118);
    const FaceAnalysis analysis = ready_analysis();
    const struct {
        double sensitivity;
        double threshold, recommended;
    } cases[] = {{0.5, 7, 5.0 / 28}, {0, 10, 2.0 / 28}, {1, 4, 8.0 / 28}};
    for (const auto& c : cases) {
        const JsonValue metrics = calculate_balance_metrics(image, analysis, c.sensitivity);
        std::vector<std::string> keys;
        for (const auto& [key, value] : metrics.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "backend", "degraded", "left_luminance",
                                                  "right_luminance", "delta_luminance", "recommended_strength",
                                                  "confidence", "trigger_threshold", "sample_count"}));
        EXPECT_EQ(metrics["status"], "ready");
        EXPECT_EQ(metrics["message"], "");
        EXPECT_EQ(metrics["backend"], "lab-histogram");
        EXPECT_EQ(metrics["degraded"], false);
        EXPECT_EQ(metrics["left_luminance"], 130.0);
        EXPECT_EQ(metrics["right_luminance"], 118.0);
        EXPECT_EQ(metrics["delta_luminance"], 12.0);
        EXPECT_DOUBLE_EQ(metrics["trigger_threshold"].get<double>(), c.threshold);
        EXPECT_NEAR(metrics["recommended_strength"].get<double>(), c.recommended, 1e-12);
        EXPECT_DOUBLE_EQ(metrics["confidence"].get<double>(), 0.9);
        EXPECT_EQ(metrics["sample_count"], 30 * 40);  // each region: 30 x 40 pixels
    }
    // Numeric text is a sensitivity too; |delta| at the threshold recommends 0.
    EXPECT_EQ(calculate_balance_metrics(two_sided(127, 120), analysis, " 0.5 ")["recommended_strength"], 0.0);
}

TEST(FaceBalance, MetricsMessages) {
    const Image image = two_sided(130, 118);
    const struct {
        const char* name;
        std::function<void(Image&, FaceAnalysis&, JsonValue&)> change;
        const char* message;
        const char* backend;
    } cases[] = {
        {"grey image", [](Image& i, FaceAnalysis&, JsonValue&) { i = Image(W, H, 1); }, "输入图像必须为 RGB 或 RGBA",
         "none"},
        {"not ready", [](Image&, FaceAnalysis& a, JsonValue&) { a.status = "unavailable"; }, "人脸分析不可用", "none"},
        {"sensitivity 1.5", [](Image&, FaceAnalysis&, JsonValue& s) { s = 1.5; }, "灵敏度必须在 0 到 1 之间", "none"},
        {"sensitivity text", [](Image&, FaceAnalysis&, JsonValue& s) { s = "half"; }, "灵敏度必须在 0 到 1 之间",
         "none"},
        {"sensitivity bool", [](Image&, FaceAnalysis&, JsonValue& s) { s = true; }, "灵敏度必须在 0 到 1 之间", "none"},
        {"no face mask", [](Image&, FaceAnalysis& a, JsonValue&) { a.face_mask.reset(); }, "人脸蒙版不可用", "none"},
        {"mask size", [](Image& i, FaceAnalysis&, JsonValue&) { i = filled(W + 1, H, 3, 9); },
         "人脸蒙版尺寸与图像不匹配", "none"},
        {"all protected", [](Image&, FaceAnalysis& a, JsonValue&) { a.protected_mask = filled(W, H, 1, 1); },
         "左右脸部有效采样不足", "lab-histogram"},
        {"faint face", [](Image&, FaceAnalysis& a, JsonValue&) { a.face_mask = filled(W, H, 1, 8); },
         "左右脸部有效采样不足", "lab-histogram"},
    };
    for (const auto& c : cases) {
        Image changed = image;
        FaceAnalysis analysis = ready_analysis();
        JsonValue sensitivity = 0.5;
        c.change(changed, analysis, sensitivity);
        const JsonValue metrics = calculate_balance_metrics(changed, analysis, sensitivity);
        EXPECT_EQ(metrics["status"], "unavailable") << c.name;
        EXPECT_EQ(metrics["message"], c.message) << c.name;
        EXPECT_EQ(metrics["backend"], c.backend) << c.name;
        EXPECT_FALSE(metrics.contains("left_luminance")) << c.name;
    }
}

// Balance masks by hand: face everywhere, the cheeks as samples, each half as
// its correction mask, a protected box on the left cheek.
BalanceMasks paired_masks() {
    BalanceMasks masks;
    masks.set("face", filled(W, H, 1, 255));
    masks.set("left", detail::region_mask({{0.1, 0.25, 0.4, 0.75}}, W, H));
    masks.set("right", detail::region_mask({{0.6, 0.25, 0.9, 0.75}}, W, H));
    masks.set("left_face", detail::region_mask({{0, 0, 0.5, 1}}, W, H));
    masks.set("right_face", detail::region_mask({{0.5, 0, 1, 1}}, W, H));
    masks.set("protected", detail::region_mask({{0.2, 0.1, 0.3, 0.2}}, W, H));
    return masks;
}

// Grey lumas: a grey pixel's luma is its value.
Image grey_sides(std::uint8_t left, std::uint8_t right, int channels = 3) {
    Image image = filled(W, H, channels, right);
    paint_box(image, 0, 0, W / 2, H, left);
    if (channels == 4) {
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) image.pixel(x, y)[3] = static_cast<std::uint8_t>(x + y);
        }
    }
    return image;
}

TEST(FaceBalance, PairedCorrectionMovesBothSidesTowardTheirMean) {
    for (int channels : {3, 4}) {
        const Image image = grey_sides(140, 120, channels);
        const Image out = apply_face_balance(image, paired_masks(), settings(true, 0.5, 0.35));
        ASSERT_EQ(out.channels(), channels);
        // The gap of 20 closed by 0.35: the darker side lifted by 0.65 of it.
        EXPECT_EQ(*out.pixel(10, 50), 138);  // 140 - 2.45
        EXPECT_EQ(*out.pixel(90, 50), 125);  // 120 + 4.55
        EXPECT_EQ(*out.pixel(25, 15), 140);  // protected
        if (channels == 4) {
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) ASSERT_EQ(out.pixel(x, y)[3], image.pixel(x, y)[3]);
            }
        }
    }
}

TEST(FaceBalance, PairedCorrectionLeavesTheImageWhenNothingToDo) {
    const Image image = grey_sides(140, 120);
    const Image black(W, H, 1);
    const struct {
        const char* name;
        Image image;
        BalanceSettings settings;
        std::function<void(BalanceMasks&)> change;
    } cases[] = {
        {"disabled", image, settings(false, 0.5, 0.35), [](BalanceMasks&) {}},
        {"strength 0", image, settings(true, 0.5, 0), [](BalanceMasks&) {}},
        {"face_neck without neck", image, settings(true, 0.5, 0.35, "face_neck"), [](BalanceMasks&) {}},
        {"black neck", image, settings(true, 0.5, 0.35, "face_neck"), [&](BalanceMasks& m) { m.set("neck", black); }},
        {"no face", image, settings(true, 0.5, 0.35), [&](BalanceMasks& m) { m.set("face", black); }},
        {"no left", image, settings(true, 0.5, 0.35), [&](BalanceMasks& m) { m.set("left", black); }},
        {"all protected", image, settings(true, 0.5, 0.35),
         [](BalanceMasks& m) { m.set("protected", filled(W, H, 1, 255)); }},
        {"difference at the threshold", grey_sides(137, 130), settings(true, 0.5, 1), [](BalanceMasks&) {}},
    };
    for (const auto& c : cases) {
        BalanceMasks masks = paired_masks();
        c.change(masks);
        EXPECT_EQ(apply_face_balance(c.image, masks, c.settings), c.image) << c.name;
    }
    // Sensitivity 0 does not disable paired mode; one level over the threshold changes.
    EXPECT_NE(apply_face_balance(grey_sides(141, 130), paired_masks(), settings(true, 0, 1)), grey_sides(141, 130));
    EXPECT_NE(apply_face_balance(grey_sides(138, 130), paired_masks(), settings(true, 0.5, 1)), grey_sides(138, 130));
    // Correction masks fall back to the sample masks; a neck mask lets face_neck run.
    BalanceMasks fallback = paired_masks();
    BalanceMasks reduced;
    for (const auto& [name, mask] : fallback.entries()) {
        if (name != "left_face" && name != "right_face") reduced.set(name, mask);
    }
    reduced.set("neck", filled(W, H, 1, 255));
    const Image out = apply_face_balance(image, reduced, settings(true, 0.5, 0.35, "face_neck"));
    EXPECT_EQ(*out.pixel(10, 50), 138);
    EXPECT_EQ(*out.pixel(45, 50), 140);  // outside the left sample region
}

TEST(FaceBalance, MaskKindIsChecked) {
    const Image image = grey_sides(140, 120);
    const Image rgb_mask = filled(W, H, 3, 255);
    BalanceMasks masks = paired_masks();
    masks.set("face", rgb_mask);
    const char* const BAD = "mask must be an L image matching the source";
    EXPECT_EQ(message_of([&] { apply_face_balance(image, masks, settings(true, 0.5, 0.35)); }), BAD);
    EXPECT_EQ(message_of([&] { apply_face_balance(image, &rgb_mask, settings(true, 0.5, 0.35)); }), BAD);
    const Image small = filled(W, H - 1, 1, 255);
    EXPECT_EQ(message_of([&] { apply_face_balance(image, &small, settings(true, 0.5, 0.35)); }), BAD);
    EXPECT_EQ(message_of([&] { apply_face_balance(Image(W, H, 1), &small, settings(true, 0.5, 0.35)); }),
              "image must be RGB or RGBA");
    EXPECT_EQ(message_of([&] { apply_base_edit_state(Image(W, H, 1), {}, settings(true, 0.5, 1), {}); }),
              "image must be RGB or RGBA");
}

TEST(FaceBalance, SingleMaskPullsTowardMidGrey) {
    Image image = filled(W, H, 4, 100);
    paint_box(image, 0, 0, 10, 10, 240);
    Image mask = filled(W, H, 1, 255);
    paint_box(mask, 90, 70, 100, 80, 0);
    const Image out = apply_face_balance(image, &mask, settings(true, 1, 1));
    EXPECT_EQ(out.pixel(50, 40)[0], 128);  // median 100: every channel gains 28
    EXPECT_EQ(out.pixel(50, 40)[3], 100);  // alpha kept
    EXPECT_EQ(out.pixel(5, 5)[0], 255);    // clamped
    EXPECT_EQ(out.pixel(95, 75)[0], 100);  // outside the mask
    // Half strength, half sensitivity: 100 + 14 * 0.5 = 107.
    EXPECT_EQ(apply_face_balance(image, &mask, settings(true, 0.5, 0.5)).pixel(50, 40)[0], 107);
    for (const BalanceSettings& s : {settings(false, 1, 1), settings(true, 0, 1), settings(true, 1, 0)}) {
        EXPECT_EQ(apply_face_balance(image, &mask, s), image);
    }
    EXPECT_EQ(apply_face_balance(image, nullptr, settings(true, 1, 1)), image);
    const Image faint = filled(W, H, 1, 2);  // below the selection level
    EXPECT_EQ(apply_face_balance(image, &faint, settings(true, 1, 1)), image);
}

TEST(FaceBalance, BlendThroughMask) {
    const Image source(3, 1, 4, {0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30});
    const Image edited(3, 1, 3, {200, 200, 200, 200, 200, 200, 200, 200, 200});
    const Image mask(3, 1, 1, {0, 255, 128});
    EXPECT_EQ(detail::blend_mask(source, edited, mask, 1).pixels(),
              (std::vector<std::uint8_t>{0, 0, 0, 10, 200, 200, 200, 20, 100, 100, 100, 30}));  // 100.39
    EXPECT_EQ(detail::blend_mask(source, edited, mask, 0.5).pixel(1, 0)[0], 100);
    EXPECT_THROW(detail::blend_mask(source, edited, Image(2, 1, 1), 1), InvalidValue);
}

TEST(FaceBalance, AnalysisFaceMaskCandidates) {
    const Image empty(W, H, 1);
    const Image wrong = filled(W + 1, H, 1, 5);
    const Image a = filled(W, H, 1, 1);
    const Image b = filled(W, H, 1, 2);
    BalanceMasks named;
    named.set("other", a);
    named.set("mask", b);
    named.set("face", empty);
    const struct {
        const char* name;
        AnalysisMasks masks;
        const Image* expected;  // compared by value
    } cases[] = {
        {"none", std::monostate{}, nullptr},
        {"single", a, &a},
        {"single empty", empty, nullptr},
        {"list", std::vector<Image>{wrong, empty, b, a}, &b},
        {"mapping: face empty, then mask before the others", named, &b},
    };
    for (const auto& c : cases) {
        const Image* found = detail::analysis_face_mask(c.masks, W, H);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(*found, *c.expected) << c.name;
        }
    }
}

TEST(FaceBalance, BaseRenderAdjustsThenBalances) {
    const Image image = grey_sides(140, 120);
    GlobalAdjustments::Fields brighter;
    brighter.exposure = 0.2;
    const GlobalAdjustments adjustments(brighter);
    const Image adjusted = apply_global_adjustments(image, adjustments);
    const BalanceSettings on = settings(true, 0.5, 0.5);
    EXPECT_EQ(apply_base_edit_state(image, adjustments, on, paired_masks()),
              apply_face_balance(adjusted, paired_masks(), on));
    const Image face = filled(W, H, 1, 255);
    EXPECT_EQ(apply_base_edit_state(image, adjustments, on, face), apply_face_balance(adjusted, &face, on));
    EXPECT_EQ(apply_base_edit_state(image, adjustments, on, {}), adjusted);
}

// The astronaut portrait with its left side (left of the face midline)
// darkened: the metrics see the imbalance; a full-strength correction evens
// it out to within the threshold.
TEST(FaceBalance, DarkenedPortraitIsEvenedOut) {
    ASSERT_EQ(VIPS_INIT("fotaro_color_adjustment_tests"), 0);
    const fs::path models = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
    ASSERT_TRUE(fs::exists(models / FACE_MESH_MODEL)) << "run scripts/install-deps.sh to fetch the face models";
    const fs::path portrait = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "astronaut.png";
    Image image = to_rgb(Image::from_vips(vips::VImage::new_from_file(portrait.c_str())));
    const FaceAnalysis analysis = MediaPipeFaceAnalyzer(models).analyze(image);
    ASSERT_TRUE(analysis.ready()) << analysis.message;

    const double x0 = analysis.midline[0], y0 = analysis.midline[1], x1 = analysis.midline[2], y1 = analysis.midline[3];
    for (int y = 0; y < image.height(); ++y) {
        const double line = (x0 + (y / double(image.height()) - y0) * (x1 - x0) / (y1 - y0)) * image.width();
        for (int x = 0; x < image.width() && x < line; ++x) {
            for (int c = 0; c < 3; ++c) image.pixel(x, y)[c] = static_cast<std::uint8_t>(image.pixel(x, y)[c] * 0.8);
        }
    }
    const double sensitivity = 0.5;
    const JsonValue before = calculate_balance_metrics(image, analysis, sensitivity);
    ASSERT_EQ(before["status"], "ready") << before["message"];
    EXPECT_GT(std::abs(before["delta_luminance"].get<double>()), before["trigger_threshold"].get<double>());

    const BalanceMasks masks = build_face_balance_masks(analysis, {image.width(), image.height()});
    const Image corrected = apply_face_balance(image, masks, settings(true, sensitivity, 1));
    const JsonValue after = calculate_balance_metrics(corrected, analysis, sensitivity);
    ASSERT_EQ(after["status"], "ready");
    EXPECT_LE(std::abs(after["delta_luminance"].get<double>()), after["trigger_threshold"].get<double>())
        << before.dump() << "\n"
        << after.dump();
}

// The portrait lit from the image-right side: brightness falls smoothly to
// 55 % at the left edge. At strength 1 the correction evens the sides out and
// changes smoothly: between neighbouring pixels inside the face its amount
// moves by 3 levels at most (no seam along the midline, round the eyes, brows
// or mouth).
TEST(FaceBalance, SideLitPortraitIsEvenedOutWithoutSeams) {
    ASSERT_EQ(VIPS_INIT("fotaro_color_adjustment_tests"), 0);
    const fs::path models = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
    const fs::path portrait = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "astronaut.png";
    Image image = to_rgb(Image::from_vips(vips::VImage::new_from_file(portrait.c_str())));
    const FaceAnalysis analysis = MediaPipeFaceAnalyzer(models).analyze(image);
    ASSERT_TRUE(analysis.ready()) << analysis.message;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double light = 0.55 + 0.45 * x / (image.width() - 1.0);
            for (int c = 0; c < 3; ++c) image.pixel(x, y)[c] = static_cast<std::uint8_t>(image.pixel(x, y)[c] * light);
        }
    }
    const double sensitivity = 0.5;
    const JsonValue before = calculate_balance_metrics(image, analysis, sensitivity);
    ASSERT_EQ(before["status"], "ready") << before["message"];
    ASSERT_GT(std::abs(before["delta_luminance"].get<double>()), before["trigger_threshold"].get<double>());

    const BalanceMasks masks = build_face_balance_masks(analysis, {image.width(), image.height()});
    const Image corrected = apply_face_balance(image, masks, settings(true, sensitivity, 1));
    const JsonValue after = calculate_balance_metrics(corrected, analysis, sensitivity);
    EXPECT_LE(std::abs(after["delta_luminance"].get<double>()), after["trigger_threshold"].get<double>())
        << before.dump() << "\n"
        << after.dump();

    // The correction at a pixel, none where clipping at 0 or 255 hides it.
    auto shift = [&](int x, int y) -> std::optional<int> {
        const int out = corrected.pixel(x, y)[1];
        if (out == 0 || out == 255) return std::nullopt;
        return out - image.pixel(x, y)[1];
    };
    const Image& face = *masks.find("face");
    int steepest = 0;
    for (int y = 0; y + 1 < image.height(); ++y) {
        for (int x = 0; x + 1 < image.width(); ++x) {
            if (*face.pixel(x, y) < 255) continue;
            const std::optional<int> here = shift(x, y);
            for (const auto [nx, ny] : {std::pair{x + 1, y}, std::pair{x, y + 1}}) {
                const std::optional<int> there = shift(nx, ny);
                if (here && there && *face.pixel(nx, ny) == 255)
                    steepest = std::max(steepest, std::abs(*here - *there));
            }
        }
    }
    EXPECT_LE(steepest, 3);
}

}  // namespace
}  // namespace fotaro
