// Compliance measurements and rules on drawn heads: an ellipse in hair colour
// on plain, gradient and busy backgrounds, with landmark lists placed at known
// millimetre positions at 300 dpi, so that each rule's pass and fail edges are
// known exactly.
#include "compliance/compliance.h"

#include "core/document_sizes.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>

namespace fotaro::compliance {
namespace {

constexpr double DPI = 300;
constexpr double PX_PER_MM = DPI / 25.4;
using Colour = std::array<int, 3>;
constexpr Colour WHITE{255, 255, 255};
constexpr Colour HAIR{60, 40, 30};

struct Head {
    double width_mm = 18;
    double height_mm = 30.5;
    double crown_mm = 4;      // below the top edge
    double tilt_degrees = 0;  // eye line roll
    double offset_mm = 0;     // face centre right of the photo centre
};

// A gradient from top to bottom, or from left to right when across.
RgbImage canvas(int width, int height, Colour top, Colour bottom, bool across = false) {
    RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double t = across ? double(x) / (width - 1) : double(y) / (height - 1);
            for (int c = 0; c < 3; ++c)
                image.pixels[(std::size_t(y) * width + x) * 3 + c] =
                    std::uint8_t(std::lround(top[c] + t * (bottom[c] - top[c])));
        }
    }
    return image;
}

void paint(RgbImage& image, int x, int y, Colour colour) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    for (int c = 0; c < 3; ++c) image.pixels[(std::size_t(y) * image.width + x) * 3 + c] = std::uint8_t(colour[c]);
}

struct Scene {
    RgbImage image;
    std::vector<PixelPoint> landmarks;
};

// The head as an ellipse from crown to chin, its landmarks on it.
Scene draw(RgbImage image, const Head& head) {
    const double cx = image.width / 2.0 + head.offset_mm * PX_PER_MM;
    const double crown = head.crown_mm * PX_PER_MM, chin = crown + head.height_mm * PX_PER_MM;
    const double cy = (crown + chin) / 2, rx = head.width_mm * PX_PER_MM / 2, ry = (chin - crown) / 2;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
            if (dx * dx + dy * dy <= 1) paint(image, x, y, HAIR);
        }
    std::vector<PixelPoint> points(MESH_POINTS, PixelPoint{cx, cy});
    const double eye_y = cy, half_gap = rx * 0.45, angle = head.tilt_degrees * std::numbers::pi / 180;
    // The image-left eye lower for a positive tilt.
    auto eye = [&](double along) { return PixelPoint{cx + along * std::cos(angle), eye_y - along * std::sin(angle)}; };
    points[33] = eye(-half_gap - 10), points[133] = eye(-half_gap + 10);
    points[362] = eye(half_gap - 10), points[263] = eye(half_gap + 10);
    points[234] = {cx - rx, eye_y}, points[454] = {cx + rx, eye_y};
    points[152] = {cx, chin};
    points[10] = {cx, crown + (chin - crown) * 0.2};
    return {std::move(image), std::move(points)};
}

RgbImage document_canvas(const DocumentRules& doc, Colour top, Colour bottom, bool across = false) {
    const auto size = document_pixel_size(doc, DPI);
    return canvas(size[0], size[1], top, bottom, across);
}

std::set<std::string> failed_rules(const ComplianceReport& report) {
    std::set<std::string> failed;
    for (const RuleResult& rule : report.rules)
        if (!rule.pass) failed.insert(rule.id);
    return failed;
}

struct GeometryCase {
    const char* what;
    const char* document;
    Head head;
    std::set<std::string> failing;
};

TEST(Compliance, GeometryRulesPassAndFailAtTheirEdges) {
    const std::vector<GeometryCase> cases = {
        {"passport centred", "passport", {}, {}},
        {"head height just above 28 mm", "passport", {.height_mm = 28.4}, {}},
        {"head height below 28 mm", "passport", {.height_mm = 27.6}, {"head_height"}},
        {"head height just below 33 mm", "passport", {.height_mm = 32.6, .crown_mm = 3.5}, {}},
        {"head height above 33 mm", "passport", {.height_mm = 33.4, .crown_mm = 3.5}, {"head_height"}},
        {"head width just above 15 mm", "passport", {.width_mm = 15.4}, {}},
        {"head width below 15 mm", "passport", {.width_mm = 14.6}, {"head_width"}},
        {"head width just below 22 mm", "passport", {.width_mm = 21.6}, {}},
        {"head width above 22 mm", "passport", {.width_mm = 22.4}, {"head_width"}},
        {"crown 3.4 mm below the top", "passport", {.crown_mm = 3.4}, {}},
        {"crown 2.6 mm below the top", "passport", {.crown_mm = 2.6}, {"crown_margin"}},
        {"crown 4.6 mm below the top", "passport", {.crown_mm = 4.6}, {}},
        {"crown 5.4 mm below the top", "passport", {.crown_mm = 5.4}, {"crown_margin"}},
        {"chin 6.5 mm above the bottom",
         "passport",
         {.height_mm = 32.5, .crown_mm = 9},
         {"crown_margin", "chin_margin"}},
        {"chin 7.5 mm above the bottom", "passport", {.height_mm = 32.5, .crown_mm = 8}, {"crown_margin"}},
        {"tilt 4.6 degrees", "passport", {.tilt_degrees = 4.6}, {}},
        {"tilt 5.4 degrees", "passport", {.tilt_degrees = 5.4}, {"tilt"}},
        {"tilt -5.4 degrees", "passport", {.tilt_degrees = -5.4}, {"tilt"}},
        {"face 1.6 mm off centre", "passport", {.offset_mm = 1.6}, {}},
        {"face 2.4 mm off centre", "passport", {.offset_mm = -2.4}, {"centre_offset"}},
        // Visa: eyes 28-35 mm above the bottom of 51 mm; the eyes sit half way
        // down the head, the crown below the 2 mm border band.
        {"visa eyes 34.5 mm up", "visa_51x51", {.height_mm = 27, .crown_mm = 3}, {}},
        {"visa eyes 35.5 mm up", "visa_51x51", {.height_mm = 25.2, .crown_mm = 2.9}, {"eye_height"}},
        {"visa eyes 28.5 mm up", "visa_51x51", {.height_mm = 30, .crown_mm = 7.5}, {}},
        {"visa eyes 27.5 mm up", "visa_51x51", {.height_mm = 30, .crown_mm = 8.5}, {"eye_height"}},
        {"visa head 24.6 mm", "visa_51x51", {.height_mm = 24.6, .crown_mm = 6}, {"head_height"}},
        {"visa head 34.6 mm", "visa_51x51", {.height_mm = 34.6, .crown_mm = 3}, {}},
        {"visa head 35.4 mm", "visa_51x51", {.height_mm = 35.4, .crown_mm = 3}, {"head_height"}},
        {"ICAO head 31.6 mm", "icao_35x45", {.height_mm = 31.6}, {"head_height"}},
        {"ICAO head 32.4 mm", "icao_35x45", {.height_mm = 32.4}, {}},
        {"ICAO head 36.4 mm", "icao_35x45", {.height_mm = 36.4}, {"head_height"}},
        {"identity card head 15 mm wide", "id_card", {.width_mm = 15, .height_mm = 22}, {}},
        {"identity card head 16.4 mm wide", "id_card", {.width_mm = 16.4, .height_mm = 22}, {"head_width"}},
    };
    for (const GeometryCase& c : cases) {
        const DocumentRules& doc = *find_document_rules(c.document);
        const Scene scene = draw(document_canvas(doc, WHITE, WHITE), c.head);
        const ComplianceReport report = check_compliance(doc, scene.image, DPI, scene.landmarks);
        EXPECT_EQ(failed_rules(report), c.failing) << c.what;
        EXPECT_EQ(report.passed, c.failing.empty()) << c.what;
    }
}

TEST(Compliance, MeasuresTheDrawnHeadInMillimetres) {
    const DocumentRules& doc = *find_document_rules("passport");
    const Scene scene = draw(document_canvas(doc, WHITE, WHITE), {.width_mm = 20, .height_mm = 30, .crown_mm = 4});
    const PhotoMeasurements m = measure_photo(scene.image, scene.landmarks);
    EXPECT_NEAR(m.crown_y / PX_PER_MM, 4, 0.1);
    EXPECT_NEAR((m.chin_y - m.crown_y) / PX_PER_MM, 30, 0.1);
    EXPECT_NEAR((m.head_right - m.head_left) / PX_PER_MM, 20, 0.2);
    EXPECT_FALSE(m.crown_at_edge);
    EXPECT_NEAR(m.tilt_degrees, 0, 1e-9);
}

struct BackgroundCase {
    const char* what;
    const char* document;
    Colour top;
    Colour bottom;
    bool busy_strip;
    std::set<std::string> failing;
    bool across = false;
};

TEST(Compliance, BackgroundColourUniformityAndTexture) {
    const std::vector<BackgroundCase> cases = {
        {"plain white", "passport", WHITE, WHITE, false, {}},
        {"near white", "passport", {240, 240, 236}, {240, 240, 236}, false, {}},
        {"blue where only white is allowed", "passport", {67, 142, 219}, {67, 142, 219}, false, {"background_colour"}},
        {"blue for a one-inch photo", "one_inch", {67, 142, 219}, {67, 142, 219}, false, {}},
        {"white-to-grey gradient where none is allowed",
         "passport",
         WHITE,
         {200, 200, 200},
         false,
         {"background_uniform"},
         true},
        {"white-to-blue gradient where one is allowed", "one_inch", WHITE, {120, 170, 230}, false, {}},
        {"busy strip", "passport", WHITE, WHITE, true, {"background_texture", "background_uniform"}},
        {"busy strip on a gradient",
         "one_inch",
         WHITE,
         {120, 170, 230},
         true,
         {"background_texture", "background_uniform"}},
    };
    for (const BackgroundCase& c : cases) {
        const DocumentRules& doc = *find_document_rules(c.document);
        Head head;
        if (doc.height_mm < 40) head = {.width_mm = 16, .height_mm = 22, .crown_mm = 3.5};
        Scene scene = draw(document_canvas(doc, c.top, c.bottom, c.across), head);
        if (c.busy_strip) {
            // A checkered strip down the left edge, like a door frame or a shelf.
            for (int y = 0; y < scene.image.height / 2; ++y)
                for (int x = 0; x < 14; ++x)
                    paint(scene.image, x, y, ((x / 3 + y / 3) % 2) ? Colour{40, 90, 30} : WHITE);
        }
        const ComplianceReport report = check_compliance(doc, scene.image, DPI, scene.landmarks);
        std::set<std::string> background_failures;
        for (const std::string& id : failed_rules(report))
            if (id.rfind("background", 0) == 0) background_failures.insert(id);
        EXPECT_EQ(background_failures, c.failing) << c.what;
    }
}

TEST(Compliance, PhotoSizeFollowsTheStoredResolution) {
    const DocumentRules& doc = *find_document_rules("passport");
    const Scene scene = draw(document_canvas(doc, WHITE, WHITE), {});
    EXPECT_TRUE(failed_rules(check_compliance(doc, scene.image, DPI, scene.landmarks)).empty());
    // The same pixels at 600 dpi are a photo half the size.
    const auto failed = failed_rules(check_compliance(doc, scene.image, 600, scene.landmarks));
    EXPECT_TRUE(failed.count("photo_width") && failed.count("photo_height") && failed.count("head_height"));
}

// Where the crown, chin and eyes fall inside the crop, in millimetres of the
// document.
struct CropPlacement {
    double crown_mm, chin_mm, eye_mm, head_mm, offset_mm;
};

CropPlacement place(const DocumentRules& doc, const PhotoMeasurements& m, const CropRect& crop) {
    const double s = crop.width / doc.width_mm;
    return {(m.crown_y - crop.y) / s, (crop.y + crop.height - m.chin_y) / s, (crop.y + crop.height - m.eye_y) / s,
            (m.chin_y - m.crown_y) / s, (m.centre_x - crop.x - crop.width / 2.0) / s};
}

TEST(Compliance, SuggestedCropSatisfiesEveryGeometricRule) {
    // A loose portrait: head 330 px tall, plenty of room around it.
    RgbImage source = canvas(1200, 1500, WHITE, WHITE);
    for (const DocumentRules& doc : document_rules()) {
        const Scene scene = draw(source, {.width_mm = 17, .height_mm = 28, .crown_mm = 30, .offset_mm = 5});
        const ComplianceReport report = check_compliance(doc, scene.image, DPI, scene.landmarks);
        ASSERT_TRUE(report.crop) << doc.id << ": " << report.crop_reason;
        const CropRect& crop = *report.crop;
        EXPECT_NEAR(double(crop.width) / crop.height, doc.width_mm / doc.height_mm, 0.01) << doc.id;
        EXPECT_TRUE(crop.x >= 0 && crop.y >= 0 && crop.x + crop.width <= 1200 && crop.y + crop.height <= 1500);
        const CropPlacement at = place(doc, report.measured, crop);
        if (doc.head_height) EXPECT_TRUE(doc.head_height->contains(at.head_mm)) << doc.id << " " << at.head_mm;
        if (doc.crown_margin) EXPECT_TRUE(doc.crown_margin->contains(at.crown_mm)) << doc.id << " " << at.crown_mm;
        if (doc.chin_margin) EXPECT_TRUE(doc.chin_margin->contains(at.chin_mm)) << doc.id << " " << at.chin_mm;
        if (doc.eye_height) EXPECT_TRUE(doc.eye_height->contains(at.eye_mm)) << doc.id << " " << at.eye_mm;
        EXPECT_LE(std::abs(at.offset_mm), doc.max_centre_offset_mm) << doc.id;
        EXPECT_GT(at.crown_mm, 0) << doc.id;
        EXPECT_GT(at.chin_mm, 0) << doc.id;
    }
}

TEST(Compliance, NoCropWhenTheSourceCannotGiveOne) {
    const DocumentRules& doc = *find_document_rules("passport");
    struct Case {
        const char* what;
        RgbImage source;
        Head head;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"head touching the top edge",
         canvas(1200, 1500, WHITE, WHITE),
         {.height_mm = 26, .crown_mm = -1},
         "头部离原图边缘太近，无法裁出合规照片"},
        {"head close to the side",
         canvas(1200, 1500, WHITE, WHITE),
         {.height_mm = 26, .crown_mm = 30, .offset_mm = -45},
         "头部离原图边缘太近，无法裁出合规照片"},
        {"face too small",
         canvas(400, 500, WHITE, WHITE),
         {.width_mm = 6, .height_mm = 9, .crown_mm = 10},
         "人脸太小，裁剪后达不到 300 dpi 所需的分辨率"},
        {"tilted head",
         canvas(1200, 1500, WHITE, WHITE),
         {.height_mm = 26, .crown_mm = 30, .tilt_degrees = 8},
         "头部倾斜超过允许角度，裁剪无法纠正"},
        {"head too narrow for its height",
         canvas(1200, 1500, WHITE, WHITE),
         {.width_mm = 8, .height_mm = 26, .crown_mm = 30},
         "头部宽高比例无法同时满足头宽和头高要求"},
    };
    for (const Case& c : cases) {
        const Scene scene = draw(c.source, c.head);
        const ComplianceReport report = check_compliance(doc, scene.image, DPI, scene.landmarks);
        EXPECT_FALSE(report.crop) << c.what;
        EXPECT_EQ(report.crop_reason, c.reason) << c.what;
    }
}

TEST(Compliance, RefusesTooFewLandmarks) {
    const DocumentRules& doc = *find_document_rules("passport");
    const Scene scene = draw(document_canvas(doc, WHITE, WHITE), {});
    const std::vector<PixelPoint> few(scene.landmarks.begin(), scene.landmarks.begin() + 467);
    EXPECT_THROW(check_compliance(doc, scene.image, DPI, few), InvalidValue);
}

TEST(Compliance, AnswerCarriesRulesVerdictOverlayAndCrop) {
    const DocumentRules& doc = *find_document_rules("passport");
    const Scene scene = draw(document_canvas(doc, WHITE, WHITE), {.crown_mm = 2});
    const nlohmann::json answer = compliance_json(check_compliance(doc, scene.image, DPI, scene.landmarks));
    EXPECT_EQ(answer["verdict"], "不合格");
    EXPECT_EQ(answer["passed"], false);
    bool found = false;
    for (const auto& rule : answer["rules"]) {
        if (rule["id"] != "crown_margin") continue;
        found = true;
        EXPECT_EQ(rule["name"], "头顶到上边缘");
        EXPECT_EQ(rule["unit"], "mm");
        EXPECT_EQ(rule["allowed"], "3–5 mm");
        EXPECT_EQ(rule["pass"], false);
        EXPECT_NEAR(rule["value"].get<double>(), 2, 0.15);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(answer["overlay"]["bands"][0]["id"], "crown");
    EXPECT_NEAR(answer["overlay"]["bands"][0]["y0"].get<double>(), 3 * PX_PER_MM, 1e-6);
    EXPECT_EQ(answer["output"]["width"], 390);
    EXPECT_EQ(answer["output"]["height"], 567);
    EXPECT_EQ(answer["document"]["name"], "护照 / 港澳通行证");
}

TEST(Compliance, FaceCountRuleMeasuresTheFacesFound) {
    const DocumentRules& doc = *find_document_rules("passport");
    const Scene scene = draw(document_canvas(doc, WHITE, WHITE), {});
    const struct {
        FaceCount faces;
        bool pass;
        std::string detail;
    } cases[] = {
        {{1, 0}, true, ""},
        {{2, 1}, false, "另有 1 张较小的人脸已忽略，按最大的人脸检查和裁剪"},
        {{4, 3}, false, "另有 3 张较小的人脸已忽略，按最大的人脸检查和裁剪"},
    };
    for (const auto& c : cases) {
        const ComplianceReport report = check_compliance(doc, scene.image, DPI, scene.landmarks, c.faces);
        const RuleResult& rule = report.rules.front();
        ASSERT_EQ(rule.id, "face_count");
        EXPECT_EQ(rule.value, double(c.faces.found));
        EXPECT_EQ(rule.pass, c.pass) << c.faces.found;
        EXPECT_EQ(rule.detail, c.detail);
        EXPECT_EQ(report.passed, c.pass) << c.faces.found;  // the rest of the photo passes
        // The measurements and the crop follow the face given, whatever else the photo shows.
        EXPECT_TRUE(report.crop.has_value()) << report.crop_reason;
        const nlohmann::json answer = compliance_json(report);
        EXPECT_EQ(answer["faces"]["found"], c.faces.found);
        EXPECT_EQ(answer["faces"]["ignored"], c.faces.ignored);
    }
}

TEST(DocumentRuless, RowsAreCompleteAndSizesComeFromTheSharedPresets) {
    std::set<std::string> ids;
    for (const DocumentRules& doc : document_rules()) {
        EXPECT_TRUE(ids.insert(doc.id).second) << doc.id;
        EXPECT_GT(doc.width_mm, 0) << doc.id;
        EXPECT_GT(doc.height_mm, 0) << doc.id;
        EXPECT_FALSE(doc.backgrounds.empty()) << doc.id;
    }
    const DocumentRules& passport = *find_document_rules("passport");
    EXPECT_EQ(passport.width_mm, 33);
    EXPECT_EQ(passport.height_mm, 48);
    EXPECT_EQ(find_document_rules("icao_35x45")->height_mm, 45);
    EXPECT_EQ(find_document_rules("driving_licence")->width_mm, 22);
    EXPECT_EQ(find_document_rules("nothing"), nullptr);
    EXPECT_EQ(document_pixel_size(passport, 300), (std::array<int, 2>{390, 567}));
}

// Every checked document is offered as an export and layout size of the same
// dimensions (the document size table holds each of them under its id).
TEST(Compliance, EveryDocumentHasItsRowInTheSizeTable) {
    for (const DocumentRules& document : document_rules()) {
        const DocumentSize* size = find_document_size(document.id);
        ASSERT_TRUE(size) << document.id;
        EXPECT_NEAR(size->width_mm, document.width_mm, 0.05) << document.id;
        EXPECT_NEAR(size->height_mm, document.height_mm, 0.05) << document.id;
    }
}

}  // namespace
}  // namespace fotaro::compliance
