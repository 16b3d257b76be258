// The face models on the astronaut portrait (tests/fixtures) through the
// analyzer: where the mesh lies, how it follows a mirrored or turned face, and
// the analyzer's refusals. Needs the models scripts/install-deps.sh fetches.
#include "color_adjustment/face_mesh.h"

#include "color_adjustment/face_analysis.h"
#include "core/atomic_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "astronaut.png";

class FaceMeshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(VIPS_INIT("fotaro_color_adjustment_tests"), 0);
        ASSERT_TRUE(fs::exists(MODELS / FACE_MESH_MODEL)) << "run scripts/install-deps.sh to fetch the face models";
    }

    static vips::VImage portrait() { return vips::VImage::new_from_file(PORTRAIT.c_str()); }
    static Image image_of(const vips::VImage& image) { return to_rgb(Image::from_vips(image)); }

    const MediaPipeFaceAnalyzer& analyzer() const {
        static const MediaPipeFaceAnalyzer shared(MODELS);
        return shared;
    }
};

// Pixel distance between a landmark and a place in the image.
double distance(const NormPoint& point, const Image& image, double x, double y) {
    return std::hypot(point.x * image.width() - x, point.y * image.height() - y);
}

TEST_F(FaceMeshTest, PortraitIsReadyWithTheMeshOnTheFace) {
    const Image image = image_of(portrait());
    const FaceAnalysis analysis = analyzer().analyze(image);
    ASSERT_EQ(analysis.status, "ready") << analysis.message;
    ASSERT_EQ(analysis.landmarks.size(), static_cast<std::size_t>(FACE_MESH_POINTS));
    EXPECT_GT(analysis.confidence, 0.9);
    EXPECT_TRUE(analysis.message.empty());

    // Places read off the portrait by eye, in pixels.
    const struct {
        const char* name;
        std::size_t index;
        double x, y;
    } places[] = {
        {"nose tip", 1, 224, 131},
        {"chin", 152, 222, 176},
        {"image-left eye, outer corner", 33, 195, 101},
        {"image-right eye, outer corner", 263, 257, 105},
        {"upper lip", 13, 224, 143},
    };
    for (const auto& place : places) {
        EXPECT_LT(distance(analysis.landmarks[place.index], image, place.x, place.y), 4.0) << place.name;
    }
    // The midline runs from the nose bridge, between the eyes, to the chin.
    ASSERT_EQ(analysis.midline.size(), 4u);
    const double eyes_x = (analysis.landmarks[33].x + analysis.landmarks[263].x) / 2;
    EXPECT_NEAR(analysis.midline[0], eyes_x, 4.0 / image.width());
    EXPECT_GT(analysis.midline[0], analysis.landmarks[33].x);
    EXPECT_LT(analysis.midline[0], analysis.landmarks[263].x);
    EXPECT_LT(analysis.midline[1], analysis.midline[3]);
}

TEST_F(FaceMeshTest, EitherDetectorFindsOneFaceWithItsKeypoints) {
    const std::string mesh = read_file_bytes(MODELS / FACE_MESH_MODEL);
    const Image image = image_of(portrait());
    for (const char* detector : {FACE_DETECTOR_MODEL, SHORT_RANGE_DETECTOR_MODEL}) {
        const FaceMeshModels models(read_file_bytes(MODELS / detector), mesh);
        const std::vector<FaceBox> faces = models.detect(image);
        ASSERT_EQ(faces.size(), 1u) << detector;
        const FaceBox& face = faces[0];
        EXPECT_GT(face.score, 0.85) << detector;
        // The box holds the eyes, nose and mouth, which lie in this order downwards.
        for (const NormPoint& p : {face.keypoints[0], face.keypoints[1], face.keypoints[2], face.keypoints[3]}) {
            EXPECT_TRUE(p.x > face.x0 && p.x < face.x1 && p.y > face.y0 && p.y < face.y1) << detector;
        }
        EXPECT_LT(face.keypoints[0].x, face.keypoints[1].x) << detector;  // the subject's right eye on the image's left
        EXPECT_LT(std::max(face.keypoints[0].y, face.keypoints[1].y), face.keypoints[2].y) << detector;
        EXPECT_LT(face.keypoints[2].y, face.keypoints[3].y) << detector;
        // Both box the face alike: (179, 82)-(274, 177) in pixels, give or take.
        EXPECT_NEAR(face.x0 * 512, 179, 8) << detector;
        EXPECT_NEAR(face.y1 * 512, 177, 8) << detector;
    }
    EXPECT_EQ(detector_anchors(128).size(), 896u);
    EXPECT_EQ(detector_anchors(192).size(), 2304u);
}

TEST_F(FaceMeshTest, MirroredPortraitMirrorsThePoints) {
    const Image image = image_of(portrait());
    const Image mirrored = image_of(portrait().flip(VIPS_DIRECTION_HORIZONTAL));
    const FaceAnalysis a = analyzer().analyze(image);
    const FaceAnalysis b = analyzer().analyze(mirrored);
    ASSERT_TRUE(a.ready() && b.ready()) << b.message;
    // Mirroring swaps the subject's sides: each point lands where its partner
    // was, mirrored, within 7 % of the eye distance (about 62 px here): the
    // models themselves are not exactly symmetric.
    const std::pair<std::size_t, std::size_t> partners[] = {{1, 1},    {152, 152}, {6, 6},
                                                            {33, 263}, {263, 33},  {70, 300}};
    for (const auto& [index, partner] : partners) {
        const NormPoint& p = b.landmarks[index];
        EXPECT_LT(distance({1 - p.x, p.y}, image, a.landmarks[partner].x * image.width(),
                           a.landmarks[partner].y * image.height()),
                  4.4)
            << index;
    }
}

TEST_F(FaceMeshTest, TurnedPortraitIsStillReady) {
    const vips::VImage turned = portrait().similarity(vips::VImage::option()->set("angle", 20.0));
    const Image image = image_of(turned);
    const FaceAnalysis analysis = analyzer().analyze(image);
    ASSERT_EQ(analysis.status, "ready") << analysis.message;
    // The eye line follows the turn: about 20 degrees plus the portrait's own tilt.
    const NormPoint& right = analysis.landmarks[263];
    const NormPoint& left = analysis.landmarks[33];
    const double angle =
        std::atan2((right.y - left.y) * image.height(), (right.x - left.x) * image.width()) * 180 / M_PI;
    EXPECT_NEAR(angle, 20 + 3.5, 4.0);
}

TEST_F(FaceMeshTest, TwoFacesGiveTheMultiFaceMessage) {
    const vips::VImage face = portrait().extract_area(140, 40, 170, 200);
    const Image pair = image_of(face.join(face, VIPS_DIRECTION_HORIZONTAL));
    const FaceAnalysis analysis = analyzer().analyze(pair);
    EXPECT_EQ(analysis.status, "unavailable");
    EXPECT_EQ(analysis.message, "检测到多人脸或没有唯一人脸");
    EXPECT_EQ(analysis.confidence, 0);
}

TEST_F(FaceMeshTest, NoiseHasNoFace) {
    std::mt19937 engine(7);
    std::vector<std::uint8_t> bytes(256 * 256 * 3);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(engine());
    const FaceAnalysis analysis = analyzer().analyze(Image(256, 256, 3, std::move(bytes)));
    EXPECT_EQ(analysis.status, "unavailable");
    EXPECT_EQ(analysis.message, "未检测到人脸");
}

TEST_F(FaceMeshTest, AnalyzerRefusalsNameTheirReason) {
    testing::TempDir empty;
    testing::TempDir corrupt;
    fs::copy_file(MODELS / FACE_DETECTOR_MODEL, corrupt / FACE_DETECTOR_MODEL);
    const std::string mesh = read_file_bytes(MODELS / FACE_MESH_MODEL);
    write_file_atomic(corrupt / FACE_MESH_MODEL, std::string_view(mesh).substr(0, mesh.size() / 3));
    const Image rgb = image_of(portrait());

    const struct {
        const char* name;
        fs::path dir;
        Image image;
        std::string message;
    } cases[] = {
        {"grey image", MODELS, Image(64, 64, 1), "输入图像必须为 RGB 或 RGBA"},
        {"no model files", empty.path(), rgb, "本地人脸模型缺失，已降级为不可用"},
        {"truncated mesh model", corrupt.path(), rgb, "本地人脸模型运行失败，已降级: malformed model file: "},
    };
    for (const auto& c : cases) {
        const FaceAnalysis analysis = MediaPipeFaceAnalyzer(c.dir).analyze(c.image);
        EXPECT_EQ(analysis.status, "unavailable") << c.name;
        EXPECT_EQ(analysis.message.rfind(c.message, 0), 0u) << c.name << ": " << analysis.message;
        EXPECT_EQ(analysis.confidence, 0) << c.name;
        EXPECT_TRUE(analysis.landmarks.empty()) << c.name;
    }
    // RGBA is analysed like RGB.
    const Image rgba = Image::from_vips(portrait().bandjoin(255));
    ASSERT_EQ(rgba.channels(), 4);
    const FaceAnalysis with_alpha = analyzer().analyze(rgba);
    EXPECT_EQ(with_alpha.status, "ready") << with_alpha.message;
}

TEST_F(FaceMeshTest, MatchesTheNumpyPipeline) {
    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no numpy";
    const FaceMeshModels models(read_file_bytes(MODELS / FACE_DETECTOR_MODEL),
                                read_file_bytes(MODELS / FACE_MESH_MODEL));
    const Image image = image_of(portrait());
    testing::TempDir dir;
    write_file_atomic(dir / "portrait.rgb",
                      std::string_view(reinterpret_cast<const char*>(image.data()), image.pixels().size()));
    const std::string command = "/usr/bin/python3 " + std::string(FOTARO_SOURCE_DIR) +
                                "/bench/face_mesh_reference.py " + (dir / "portrait.rgb").string() + " " +
                                std::to_string(image.width()) + " " + std::to_string(image.height()) + " " +
                                MODELS.string() + " > " + (dir / "reference.json").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const JsonValue reference = JsonValue::parse(read_file_bytes(dir / "reference.json"));

    const std::vector<FaceBox> faces = models.detect(image);
    ASSERT_EQ(faces.size(), reference["faces"].size());
    ASSERT_EQ(faces.size(), 1u);
    const JsonValue& expected = reference["faces"][0];
    const FaceBox& face = faces[0];
    const double box[] = {face.x0, face.y0, face.x1, face.y1};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(box[k], expected["box"][k].get<double>(), 1e-3) << k;
    EXPECT_NEAR(face.score, expected["score"].get<double>(), 1e-3);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(face.keypoints[k].x, expected["keypoints"][k][0].get<double>(), 1e-3) << k;
        EXPECT_NEAR(face.keypoints[k].y, expected["keypoints"][k][1].get<double>(), 1e-3) << k;
    }
    const FaceMesh mesh = models.mesh(image, face);
    ASSERT_EQ(reference["mesh"].size(), mesh.points.size());
    double worst = 0;
    for (std::size_t i = 0; i < mesh.points.size(); ++i) {
        worst = std::max({worst, std::fabs(mesh.points[i].x - reference["mesh"][i][0].get<double>()),
                          std::fabs(mesh.points[i].y - reference["mesh"][i][1].get<double>())});
    }
    EXPECT_LT(worst, 1e-3);
    EXPECT_NEAR(mesh.presence, reference["presence"].get<double>(), 1e-3);
}

}  // namespace
}  // namespace fotaro
