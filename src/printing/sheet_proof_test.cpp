/*
 * Sends one plain red photo through the layout preview route and compares the returned sheet with
 * and without a proof profile. The engine lays the same photo out directly first, which gives the
 * reference PNG for the two requests that name no profile. The fixture's frame registers the
 * layout routes with proof_sheet, so a profile named in the body reaches the soft proof over HTTP.
 * The last request names a profile that does not exist and expects a refusal.
 */
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "layout/layout_routes.h"
#include "layout/layout_sheet.h"
#include "printing/print_color.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <vector>

namespace fotaro::printing {

// A printer profile without sRGB's red (print_color_test.cpp).
void write_dull_red_profile(const std::filesystem::path& file);

namespace {
using layout::build_layout_image;
using layout::LayoutRequest;

class SheetProof : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_printing_tests"), 0); }

    httplib::Result post(const std::string& path, const json& body) {
        return frame.client().Post(path, body.dump(), "application/json");
    }

    testing::RunningFrame frame{[](HttpFrame& frame) { layout::register_layout_routes(frame, proof_sheet); }};
};

vips::VImage preview_of(const httplib::Result& result) {
    // Copied into a local string because libvips reads the buffer lazily and does not own it;
    // copy_memory decodes the pixels before this string goes away.
    const std::string png = *base64_decode(testing::body_of(result)["preview_b64"].get<std::string>());
    return vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
}

// Without proof_icc the preview is the sheet the engine made, byte for byte;
// with it the red photo turns duller, the white paper stays white.
TEST_F(SheetProof, LayoutPreviewIsSoftProofedThroughTheChosenProfile) {
    testing::TempDir dir;
    std::vector<unsigned char> pixels(295 * 413 * 3);
    // Red leads green by 230 - 20 = 210, the gap that the bounds on the proofed pixel start from.
    for (std::size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 230, pixels[i + 1] = 20, pixels[i + 2] = 20;
    const std::string red_photo = encode_png({pixels.data(), 295, 413, 3});
    write_file_atomic(dir / "photo.png", red_photo);
    LayoutRequest request;
    request.photo_path = dir / "photo.png";
    const std::string engine_png = build_layout_image(request).png;

    const json body = {{"image_b64", base64_encode(red_photo)}};
    const auto with_proof = [&body](const json& profile) {
        json request = body;
        request["proof_icc"] = profile;
        return request;
    };
    // A missing proof_icc and a null one have to give the same answer.
    for (const json& plain : {body, with_proof(nullptr)}) {
        const auto result = post("/api/layout/preview", plain);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        EXPECT_TRUE(*base64_decode(testing::body_of(result)["preview_b64"].get<std::string>()) == engine_png);
    }

    write_dull_red_profile(dir / "dull-red.icc");
    const auto proofed = post("/api/layout/preview", with_proof((dir / "dull-red.icc").string()));
    ASSERT_TRUE(proofed);
    ASSERT_EQ(proofed->status, 200) << proofed->body;
    const vips::VImage sheet = preview_of(proofed);
    EXPECT_EQ(std::pair(sheet.width(), sheet.height()), std::pair(1795, 1205));
    const auto stored =
        read_stored_resolution(*base64_decode(testing::body_of(proofed)["preview_b64"].get<std::string>()));
    ASSERT_TRUE(stored);
    EXPECT_NEAR(stored->x, 300, 0.01);
    // With integer division x is 24 + 95 / 2 + 206 = 24 + 47 + 206 = 277 and y is 602: the centre
    // of the first of four photos, each 413 wide on the sheet.
    const std::vector<double> red =
        sheet.getpoint(24 + (1747 - 4 * 413) / 2 + 413 / 2, 1205 / 2);  // the middle row's first photo
    // Green must rise from 20 to above 60, and the gap to red must shrink from 210 to below 160.
    EXPECT_GT(red[1], 20 + 40);
    EXPECT_LT(red[0] - red[1], 210 - 50);
    // The point (2, 2) lies in the 24 pixel margin, so it shows bare paper.
    EXPECT_EQ(sheet.getpoint(2, 2), (std::vector<double>{255, 255, 255}));

    const auto missing = post("/api/layout/preview", with_proof((dir / "none.icc").string()));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    // The message carries the file name alone, without its folder.
    EXPECT_EQ(testing::body_of(missing), (json{{"error", "ICC 配置文件不存在: none.icc"}}));
}

}  // namespace
}  // namespace fotaro::printing
