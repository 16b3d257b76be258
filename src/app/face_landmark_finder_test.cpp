// The compliance routes with the face-mesh models wired in, over loopback, on
// the portrait fixture: every document is checked, each suggested crop passes
// its own check, a copy turned 8° fails the tilt rule and a copy with a busy
// strip in its background fails the background rules. Needs the models
// scripts/install-deps.sh fetches.
#include "app/face_landmark_finder.h"

#include "compliance/compliance_routes.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/storage.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>
#include <set>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "portrait.png";

class CompliancePortrait : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0); }

    void SetUp() override {
        testing::RouteTest::SetUp();
        ASSERT_TRUE(fs::exists(MODELS / "face_landmark.tflite"))
            << "run scripts/install-deps.sh to fetch the face models";
    }

    json post(const std::string& path, const json& body, int status = 200) {
        const auto result = frame.client().Post(path, body.dump(), "application/json");
        EXPECT_TRUE(result);
        if (!result) return {};
        EXPECT_EQ(result->status, status) << path << " " << result->body;
        return testing::body_of(result);
    }

    static std::set<std::string> failed(const json& answer) {
        std::set<std::string> ids;
        for (const json& rule : answer["rules"])
            if (!rule["pass"].get<bool>()) ids.insert(rule["id"]);
        return ids;
    }

    // An image file of the program's results/, by its address.
    static std::string put_result(const std::string& name, const vips::VImage& image) {
        void* buffer = nullptr;
        std::size_t size = 0;
        image.write_to_buffer(".png", &buffer, &size);
        write_file_atomic(storage_paths().results_dir / name, std::string(static_cast<char*>(buffer), size));
        g_free(buffer);
        return "/api/result-image/" + name;
    }

    testing::RunningFrame frame{
        [](HttpFrame& f) { compliance::register_compliance_routes(f, face_mesh_landmark_finder(MODELS)); }};
};

TEST_F(CompliancePortrait, EveryDocumentsCropPassesItsOwnCheck) {
    const std::string b64 = base64_encode(read_file_bytes(PORTRAIT));
    for (const compliance::DocumentRules& doc : compliance::document_rules()) {
        const json answer = post("/api/compliance/check", {{"image_b64", b64}, {"document", doc.id}});
        EXPECT_EQ(answer["verdict"], "不合格") << doc.id;  // the source is no document-sized photo
        EXPECT_FALSE(failed(answer).count("tilt")) << doc.id;
        EXPECT_FALSE(failed(answer).count("background_texture")) << doc.id;
        ASSERT_TRUE(answer["crop"].is_object()) << doc.id << ": " << answer["crop_reason"];
        const json made = post("/api/compliance/crop", {{"image_b64", b64}, {"document", doc.id}});
        const json again = post("/api/compliance/check", {{"url", made["url"]}, {"document", doc.id}});
        EXPECT_EQ(again["verdict"], "合格") << doc.id << " " << again["rules"].dump();
        EXPECT_EQ(again["width"], made["width"]) << doc.id;
    }
}

TEST_F(CompliancePortrait, PassportCropIs390By567At300Dpi) {
    const std::string url = put_result("portrait.png", vips::VImage::new_from_file(PORTRAIT.c_str()));
    const json made = post("/api/compliance/crop", {{"url", url}, {"document", "passport"}});
    EXPECT_EQ(made["width"], 390);
    EXPECT_EQ(made["height"], 567);
    const vips::VImage written =
        vips::VImage::new_from_file((storage_paths().results_dir / made["filename"].get<std::string>()).c_str());
    EXPECT_EQ(std::pair(written.width(), written.height()), std::pair(390, 567));
    const json again = post("/api/compliance/check", {{"url", made["url"]}, {"document", "passport"}});
    EXPECT_NEAR(again["dpi"].get<double>(), 300, 0.01);
    EXPECT_TRUE(failed(again).empty()) << again["rules"].dump();
}

TEST_F(CompliancePortrait, TurnedCopyFailsTheTiltRule) {
    const vips::VImage portrait = vips::VImage::new_from_file(PORTRAIT.c_str());
    const vips::VImage turned = portrait.similarity(
        vips::VImage::option()->set("angle", 8.0)->set("background", std::vector<double>{255, 255, 255}));
    const json answer =
        post("/api/compliance/check", {{"url", put_result("turned.png", turned)}, {"document", "passport"}});
    EXPECT_TRUE(failed(answer).count("tilt")) << answer["rules"].dump();
    EXPECT_TRUE(answer["crop"].is_null());
    EXPECT_EQ(answer["crop_reason"], "头部倾斜超过允许角度，裁剪无法纠正");
}

TEST_F(CompliancePortrait, BusyBackgroundStripFailsTheBackgroundRules) {
    const std::string b64 = base64_encode(read_file_bytes(PORTRAIT));
    const json made = post("/api/compliance/crop", {{"image_b64", b64}, {"document", "passport"}});
    vips::VImage crop =
        vips::VImage::new_from_file((storage_paths().results_dir / made["filename"].get<std::string>()).c_str());
    // A bookshelf-like strip down the left edge: dark and light bars.
    const vips::VImage bars = vips::VImage::xyz(20, crop.height() / 2).extract_band(1) / 6 % 2 * 180 + 40;
    crop = crop.extract_band(0, vips::VImage::option()->set("n", 3))
               .insert(bars.bandjoin(bars * 0.7).bandjoin(bars * 0.5).cast(VIPS_FORMAT_UCHAR), 0, 0);
    const json answer =
        post("/api/compliance/check", {{"url", put_result("busy.png", crop)}, {"document", "passport"}});
    EXPECT_TRUE(failed(answer).count("background_texture")) << answer["rules"].dump();
    EXPECT_TRUE(failed(answer).count("background_uniform")) << answer["rules"].dump();
    EXPECT_FALSE(failed(answer).count("head_height")) << answer["rules"].dump();
}

TEST_F(CompliancePortrait, NoFaceIsAClearRefusal) {
    const vips::VImage blank = vips::VImage::black(400, 500, vips::VImage::option()->set("bands", 3)) + 240;
    const json answer =
        post("/api/compliance/check",
             {{"url", put_result("blank.png", blank.cast(VIPS_FORMAT_UCHAR))}, {"document", "passport"}}, 400);
    EXPECT_EQ(answer["error"], "未检测到人脸");
}

}  // namespace
}  // namespace fotaro
