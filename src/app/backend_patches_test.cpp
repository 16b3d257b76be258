#include "app/backend_patches.h"

#include "layout/background.h"
#include "layout/layout_sheet.h"
#include "support/patch_store_testing.h"
#include "support/temp_dir.h"
#include "update_sim.h"

#include <gtest/gtest.h>
#include <vips/vips8>

namespace fotaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace patch_testing = update::testing;

// Version folders whose patches serve both modules, signed by the simulator's key.
class BackendPatches : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("backend_patches_test"), 0); }

    void SetUp() override {
        for (const char* variant : {"good", "NOT_PNG"}) {
            const fs::path version = dir / variant;
            const std::string bytes = patch_testing::test_patch_bytes(variant);
            ordered_json entries = ordered_json::array();
            for (const char* module : {"layout_engine", "background_engine"})
                entries.push_back(patch_testing::install_patch(version, module, bytes));
            patch_testing::write_signed_manifest(version, entries,
                                                 [this](const std::string& b) { return simulator.sign(b); });
        }
        install_backend_patches(
            std::make_shared<update::BackendPatchLoader>([this]() -> std::optional<update::ActivePatchFolder> {
                return update::ActivePatchFolder{dir / active / "static", simulator.public_key_text()};
            }));
    }
    void TearDown() override { install_backend_patches(nullptr); }

    update_sim::Simulator simulator;
    fotaro::testing::TempDir dir;
    std::string active = "good";
};

TEST_F(BackendPatches, AVerifiedPatchAnswersForTheBuiltInFunctions) {
    const layout::BackgroundRequest one_pixel{1, 1, "solid", "#FF0000", ""};
    const std::string patched = layout::gen_bg_image(one_pixel);
    EXPECT_NE(patched, layout::gen_bg_image_builtin(one_pixel));
    EXPECT_EQ(vips::VImage::new_from_buffer(patched, "").width(), 1);

    // The patch answers a 1 x 1 sheet: taken for paper of that size, the
    // built-in engine runs for any other (and fails, as there is no photo).
    layout::LayoutRequest request;
    request.photo_path = dir / "no photo.png";  // the patch does not read it
    request.paper_width_mm = 0.1, request.paper_height_mm = 0.1, request.dpi = 254;
    const layout::LayoutResult sheet = layout::build_layout_image(request);
    EXPECT_EQ(std::tie(sheet.rows, sheet.cols, sheet.placed, sheet.orientation),
              std::make_tuple(1, 1, 1, std::string("portrait")));
    request.paper_width_mm = 152, request.paper_height_mm = 102, request.dpi = 300;
    EXPECT_THROW(layout::build_layout_image(request), vips::VError);
}

TEST_F(BackendPatches, AMalformedAnswerRunsTheBuiltInFunctionWhoseErrorsReachTheCaller) {
    active = "NOT_PNG";
    ::testing::internal::CaptureStderr();
    const layout::BackgroundRequest request{2, 3, "updown", "#FF0000", "#0000FF"};
    EXPECT_EQ(layout::gen_bg_image(request), layout::gen_bg_image_builtin(request));
    layout::LayoutRequest sheet;
    sheet.photo_path = dir / "no photo.png";
    EXPECT_THROW(layout::build_layout_image(sheet), vips::VError);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Backend patch background_engine.gen_bg_image failed, using builtin: result of the "
                            "wrong shape"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("Backend patch layout_engine.build_layout_image failed"), std::string::npos);
}

}  // namespace
}  // namespace fotaro
