// The landmark finder on photos composed here from the two fixtures: the face
// scaled to a known share of the canvas height and put at a known place on a
// grey, white or busy canvas. The face is found, its landmarks lie where the
// fixture's own landmarks go under the same scaling and shift, and the
// suggested crops pass their own check. Also photos of several faces. Needs the
// models scripts/install-deps.sh fetches.
#include "app/face_landmark_finder.h"
#include "compliance/compliance.h"
#include "compliance/compliance_routes.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

namespace fotaro {
namespace {

namespace fs = std::filesystem;
using compliance::FaceLandmarks;
using compliance::PixelPoint;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path FIXTURES = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures";

// Face-mesh indices.
constexpr std::size_t FOREHEAD = 10, CHIN = 152, RIGHT_EYE = 33, LEFT_EYE = 263;

enum class Backdrop { grey, white, busy };

struct Placement {
    const char* name;
    const char* fixture;
    double face_share;  // forehead to chin over the canvas height
    int width, height;
    double x, y;  // where the face centre goes, as shares of the canvas
    Backdrop backdrop;
    bool crop_passes;  // the passport and one-inch crops exist and pass every rule
};

class FinderRange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0); }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(MODELS / "face_detection_full_range.tflite"))
            << "run scripts/install-deps.sh to fetch the face models";
    }

    static vips::VImage fixture(const std::string& name) {
        return vips::VImage::new_from_file((FIXTURES / name).c_str())
            .extract_band(0, vips::VImage::option()->set("n", 3));
    }

    // The fixture's own landmarks, found on it alone.
    const std::vector<PixelPoint>& own_landmarks(const std::string& name) {
        auto found = own_.find(name);
        if (found == own_.end()) {
            const FaceLandmarks face = finder_(fixture(name));
            EXPECT_TRUE(face.problem.empty()) << name << ": " << face.problem;
            found = own_.emplace(name, face.points).first;
        }
        return found->second;
    }

    static vips::VImage backdrop(Backdrop kind, int width, int height) {
        // Each call takes its options and frees them: made only where they are used.
        const auto three = [] { return vips::VImage::option()->set("bands", 3); };
        switch (kind) {
            case Backdrop::grey:
                return (vips::VImage::black(width, height, three()) + 128).cast(VIPS_FORMAT_UCHAR);
            case Backdrop::white:
                return (vips::VImage::black(width, height, three()) + 255).cast(VIPS_FORMAT_UCHAR);
            case Backdrop::busy: {
                // Shelves of coloured books: bars of changing width and colour.
                const vips::VImage xy = vips::VImage::xyz(width, height);
                const vips::VImage x = xy[0], y = xy[1];
                const vips::VImage bars = ((x / 23 + y / 170) % 7) * 30 + 40;
                return bars.bandjoin((x / 11 % 5) * 45 + 20).bandjoin(255 - bars).cast(VIPS_FORMAT_UCHAR);
            }
        }
        return {};
    }

    struct Composed {
        vips::VImage image;
        double scale = 1, dx = 0, dy = 0;  // canvas = fixture * scale + (dx, dy)
    };

    Composed compose(const Placement& p) {
        const std::vector<PixelPoint>& own = own_landmarks(p.fixture);
        const double face = own[CHIN].y - own[FOREHEAD].y;
        Composed c;
        c.scale = p.face_share * p.height / face;
        const double cx = (own[FOREHEAD].x + own[CHIN].x) / 2, cy = (own[FOREHEAD].y + own[CHIN].y) / 2;
        const int dx = int(std::lround(p.x * p.width - cx * c.scale));
        const int dy = int(std::lround(p.y * p.height - cy * c.scale));
        c.dx = dx, c.dy = dy;
        const vips::VImage scaled =
            fixture(p.fixture).resize(c.scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        c.image = backdrop(p.backdrop, p.width, p.height).insert(scaled, dx, dy);
        return c;
    }

    compliance::ComplianceReport check(const char* document, const vips::VImage& image, const FaceLandmarks& face) {
        return compliance::check_compliance(*compliance::find_document_rules(document), compliance::rgb_pixels(image),
                                            compliance::DEFAULT_COMPLIANCE_DPI, face.points, face.faces);
    }

    compliance::FaceLandmarkFinder finder_ = face_mesh_landmark_finder(MODELS);
    std::map<std::string, std::vector<PixelPoint>> own_;
};

const Placement PLACEMENTS[] = {
    {"portrait, face 4 %, white", "portrait.png", 0.04, 1200, 1500, 0.5, 0.4, Backdrop::white, false},
    {"portrait, face 8 %, off-centre on grey", "portrait.png", 0.08, 1200, 1500, 0.3, 0.35, Backdrop::grey, false},
    {"portrait, face 15 %, white", "portrait.png", 0.15, 1200, 1500, 0.5, 0.4, Backdrop::white, true},
    {"portrait, face 30 %, off-centre on white", "portrait.png", 0.30, 1200, 1500, 0.45, 0.45, Backdrop::white, true},
    {"portrait, face 60 %, busy", "portrait.png", 0.60, 1200, 1500, 0.5, 0.5, Backdrop::busy, false},
    {"portrait, face 15 %, on 640 x 800 white", "portrait.png", 0.15, 640, 800, 0.5, 0.4, Backdrop::white, true},
    {"portrait, face 10 %, on 3000 x 4000 white", "portrait.png", 0.10, 3000, 4000, 0.5, 0.4, Backdrop::white, true},
    {"astronaut, face 4 %, off-centre on 3000 x 4000 white", "astronaut.png", 0.04, 3000, 4000, 0.7, 0.3,
     Backdrop::white, false},
    {"astronaut, face 4 %, on 3000 x 4000 grey", "astronaut.png", 0.04, 3000, 4000, 0.5, 0.5, Backdrop::grey, false},
    {"astronaut, face 8 %, busy", "astronaut.png", 0.08, 1200, 1500, 0.5, 0.4, Backdrop::busy, false},
    {"astronaut, face 15 %, off-centre on white", "astronaut.png", 0.15, 1200, 1500, 0.35, 0.6, Backdrop::white, false},
    {"astronaut, face 30 %, grey", "astronaut.png", 0.30, 1200, 1500, 0.5, 0.45, Backdrop::grey, false},
    {"astronaut, face 60 %, off-centre on busy", "astronaut.png", 0.60, 1200, 1500, 0.55, 0.5, Backdrop::busy, false},
};

TEST_F(FinderRange, FindsTheFaceAtEveryScaleAndPlaceWithTheFixturesLandmarks) {
    for (const Placement& p : PLACEMENTS) {
        const Composed c = compose(p);
        const FaceLandmarks face = finder_(c.image);
        ASSERT_TRUE(face.problem.empty()) << p.name << ": " << face.problem;
        ASSERT_EQ(face.points.size(), 468u) << p.name;
        EXPECT_EQ(face.faces.found, 1u) << p.name;
        // Mean distance from the fixture's own landmarks moved the same way.
        const std::vector<PixelPoint>& own = own_landmarks(p.fixture);
        auto moved = [&](std::size_t i) { return PixelPoint{own[i].x * c.scale + c.dx, own[i].y * c.scale + c.dy}; };
        const PixelPoint right = moved(RIGHT_EYE), left = moved(LEFT_EYE);
        const double eyes = std::hypot(left.x - right.x, left.y - right.y);
        double total = 0;
        for (std::size_t i = 0; i < 468; ++i) {
            const PixelPoint expected = moved(i);
            total += std::hypot(face.points[i].x - expected.x, face.points[i].y - expected.y);
        }
        EXPECT_LT(total / 468 / eyes, 0.02) << p.name << ": eye distance " << eyes << " px";
    }
}

// The rules a crop decides; the background rules depend on the canvas.
bool geometric(const std::string& id) { return id.rfind("background_", 0) != 0; }

TEST_F(FinderRange, SuggestedCropsPassTheirOwnCheck) {
    for (const Placement& p : PLACEMENTS) {
        const Composed c = compose(p);
        const FaceLandmarks face = finder_(c.image);
        ASSERT_TRUE(face.problem.empty()) << p.name << ": " << face.problem;
        for (const char* document : {"one_inch", "passport"}) {
            const compliance::ComplianceReport report = check(document, c.image, face);
            const std::string what = std::string(p.name) + ", " + document;
            if (p.crop_passes) ASSERT_TRUE(report.crop.has_value()) << what << ": " << report.crop_reason;
            if (!report.crop) {
                // The head height is measured up to the background found above
                // it, which on a composed canvas may be the fixture's edge.
                const std::set<std::string> no_room = {"人脸太小，裁剪后达不到 300 dpi 所需的分辨率",
                                                       "头部离原图边缘太近，无法裁出合规照片",
                                                       "头部宽高比例无法同时满足头宽和头高要求"};
                EXPECT_TRUE(no_room.count(report.crop_reason)) << what << ": " << report.crop_reason;
                continue;
            }
            const vips::VImage cropped = compliance::crop_to_document(c.image, report);
            const FaceLandmarks again = finder_(cropped);
            ASSERT_TRUE(again.problem.empty()) << what << ": " << again.problem;
            const compliance::ComplianceReport recheck = check(document, cropped, again);
            for (const compliance::RuleResult& rule : recheck.rules) {
                if (p.crop_passes || geometric(rule.id))
                    EXPECT_TRUE(rule.pass) << what << ": " << rule.id << " = " << rule.value;
            }
        }
    }
}

TEST_F(FinderRange, SeveralFaces) {
    // Portraits side by side on a white canvas, the second one scaled.
    const vips::VImage portrait = fixture("portrait.png");
    auto two = [&](double first_scale, double second_scale) {
        return backdrop(Backdrop::white, 1300, 1100)
            .insert(portrait.resize(first_scale), 0, 0)
            .insert(portrait.resize(second_scale), 880, 100);
    };
    const vips::VImage big_alone = backdrop(Backdrop::white, 1300, 1100).insert(portrait.resize(1.4), 0, 0);
    const FaceLandmarks alone = finder_(big_alone);
    ASSERT_TRUE(alone.problem.empty()) << alone.problem;
    EXPECT_EQ(alone.faces.found, 1u);

    // A face under half as wide (a photo on the wall) is counted and ignored.
    // Both lie within the range of the first scan (8 % of the longer side and up).
    const FaceLandmarks with_small = finder_(two(1.4, 0.65));
    ASSERT_TRUE(with_small.problem.empty()) << with_small.problem;
    EXPECT_EQ(with_small.faces.found, 2u);
    EXPECT_EQ(with_small.faces.ignored, 1u);
    EXPECT_NEAR(with_small.points[CHIN].x, alone.points[CHIN].x, 2);  // measured on the big face
    EXPECT_NEAR(with_small.points[CHIN].y, alone.points[CHIN].y, 2);
    const compliance::ComplianceReport report = check("passport", two(1.4, 0.65), with_small);
    EXPECT_FALSE(report.rules.front().pass);
    EXPECT_EQ(report.rules.front().value, 2);
    EXPECT_NE(report.rules.front().detail.find("已忽略"), std::string::npos);

    // A second face of about the same size leaves no face to measure.
    const FaceLandmarks pair = finder_(two(0.75, 0.7));
    EXPECT_EQ(pair.problem, "检测到多人脸或没有唯一人脸");
    EXPECT_TRUE(pair.points.empty());
    EXPECT_EQ(pair.faces.found, 2u);
}

}  // namespace
}  // namespace fotaro
