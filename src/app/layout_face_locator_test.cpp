// The face box print sheets are cut around: from landmarks, and, with the
// face-mesh models (scripts/install-deps.sh fetches them), on the portrait
// fixture set off-centre in a photo too wide for 小二寸, whose sheet puts the
// face in the middle of the printed photo.
#include "app/layout_face_locator.h"

#include "app/face_landmark_finder.h"
#include "layout/layout_sheet.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "portrait.png";

TEST(LayoutFaceLocator, BoxAroundTheLandmarks) {
    struct Case {
        const char* what;
        compliance::FaceLandmarks found;
        std::optional<layout::FaceBox> expect;
    } cases[] = {
        {"no face", {{}, "未检测到人脸"}, std::nullopt},
        {"one point", {{{5, 7}}, ""}, layout::FaceBox{5, 7, 5, 7}},
        {"points", {{{50, 80}, {10, 120}, {90.5, 30}, {40, 60}}, ""}, layout::FaceBox{10, 30, 90.5, 120}},
    };
    const vips::VImage image = vips::VImage::black(4, 4, vips::VImage::option()->set("bands", 3));
    for (const auto& c : cases) {
        const layout::FaceLocator locate = face_box_locator([&](const vips::VImage&) { return c.found; });
        const std::optional<layout::FaceBox> box = locate(image);
        ASSERT_EQ(box.has_value(), c.expect.has_value()) << c.what;
        if (!box) continue;
        EXPECT_EQ(std::tuple(box->left, box->top, box->right, box->bottom),
                  std::tuple(c.expect->left, c.expect->top, c.expect->right, c.expect->bottom))
            << c.what;
    }
}

TEST(LayoutFaceLocator, SheetPutsThePortraitsFaceInTheMiddle) {
    ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0);
    ASSERT_TRUE(fs::exists(MODELS / "face_landmark.tflite")) << "run scripts/install-deps.sh to fetch the face models";
    const compliance::FaceLandmarkFinder finder = face_mesh_landmark_finder(MODELS);
    const layout::FaceLocator locate = face_box_locator(finder);

    // The 576 x 592 portrait at the left of a white 900 x 592 photo.
    const vips::VImage portrait =
        vips::VImage::new_from_file(PORTRAIT.c_str()).extract_band(0, vips::VImage::option()->set("n", 3));
    const vips::VImage wide = portrait.embed(0, 0, 900, portrait.height(),
                                             vips::VImage::option()
                                                 ->set("extend", VIPS_EXTEND_BACKGROUND)
                                                 ->set("background", std::vector<double>{255, 255, 255}));
    const std::optional<layout::FaceBox> source = locate(wide);
    ASSERT_TRUE(source);
    const double source_centre = (source->left + source->right) / 2;
    ASSERT_LT(source_centre, 450 - 100);  // well left of the photo's middle

    testing::TempDir dir;
    layout::LayoutRequest request;
    request.photo_path = dir / "wide.png";
    wide.write_to_file(request.photo_path.c_str());
    request.photo_w_mm = 35, request.photo_h_mm = 45, request.count = 1, request.orientation = "portrait";
    request.show_guides = false;
    layout::set_face_locator(locate);
    const layout::LayoutResult result = layout::build_layout_image_builtin(request);
    layout::set_face_locator(nullptr);

    // The one 413 x 531 photo, centred inside the default sheet's 24 px margin.
    const vips::VImage sheet = vips::VImage::new_from_buffer(result.png.data(), result.png.size(), "").copy_memory();
    const vips::VImage printed = sheet.extract_area(24 + (1747 - 413) / 2, 24 + (1157 - 531) / 2, 413, 531);
    const std::optional<layout::FaceBox> face = locate(printed);
    ASSERT_TRUE(face);
    EXPECT_NEAR((face->left + face->right) / 2, 413 / 2.0, 413 * 0.02);
    const double scale = 531.0 / wide.height();  // the height is kept whole
    EXPECT_NEAR(face->top, source->top * scale, 531 * 0.02);
}

}  // namespace
}  // namespace fotaro
