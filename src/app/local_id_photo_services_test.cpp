// POST /api/local/id-photo wired as the program wires it (the face-mesh
// models, the compliance table, the history): the sample portrait becomes an
// 一寸 photo on blue, from an upload and from a result address, and photos that
// cannot make one answer a Chinese 400 naming why.
#include "app/local_id_photo_services.h"

#include "app/face_landmark_finder.h"
#include "core/atomic_file.h"  // read_file_bytes
#include "core/image_resolution.h"
#include "core/storage.h"
#include "generation/history.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "portrait.png";

class LocalIdPhotoRoute : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0); }
    void SetUp() override {
        testing::RouteTest::SetUp();
        initialise_storage();
        ASSERT_TRUE(fs::exists(MODELS / "selfie_segmentation.tflite")) << "run scripts/install-deps.sh";
    }

    static vips::VImage portrait() {
        return vips::VImage::new_from_file(PORTRAIT.c_str()).extract_band(0, vips::VImage::option()->set("n", 3));
    }
    static std::string png(const vips::VImage& image) {
        void* data = nullptr;
        std::size_t size = 0;
        image.write_to_buffer(".png", &data, &size);
        std::string bytes(static_cast<const char*>(data), size);
        g_free(data);
        return bytes;
    }

    httplib::Result post(testing::RunningFrame& frame, httplib::MultipartFormDataItems items) {
        return frame.client().Post("/api/local/id-photo", items);
    }
};

TEST_F(LocalIdPhotoRoute, PortraitBecomesAnOneInchPhotoOnBlue) {
    testing::RunningFrame frame([](HttpFrame& f) {
        local_id_photo::register_local_id_photo_routes(
            f, local_id_photo_services(face_mesh_landmark_finder(MODELS), MODELS));
    });
    const auto answer = post(frame, {{"file", png(portrait()), "portrait.png", "image/png"},
                                     {"bg_color", "#438EDB", "", ""},
                                     {"document", "one_inch", "", ""}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json body = testing::body_of(answer);
    EXPECT_EQ(body["width"], 295);
    EXPECT_EQ(body["height"], 413);
    const std::string filename = body["filename"];
    EXPECT_EQ(body["results"][0]["url"], "/api/result-image/" + filename);

    const fs::path file = storage_paths().results_dir / filename;
    const std::string bytes = read_file_bytes(file);
    const auto dpi = read_stored_resolution(bytes);
    ASSERT_TRUE(dpi);
    EXPECT_NEAR(dpi->x, 300, 0.5);
    const vips::VImage result = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    EXPECT_EQ(result.width(), 295);
    EXPECT_EQ(result.height(), 413);
    // The top corners are the chosen blue.
    for (int x : {2, 292}) {
        const std::vector<double> px = result.getpoint(x, 2);
        EXPECT_NEAR(px[0], 0x43, 2);
        EXPECT_NEAR(px[1], 0x8E, 2);
        EXPECT_NEAR(px[2], 0xDB, 2);
    }
    const json history = generation::get_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["params"]["source_label"], "本地");
    EXPECT_EQ(history[0]["result_urls"][0], file.string());

    // The result again, by its address, on an up-down gradient to white.
    const auto again = post(frame, {{"url", body["url"].get<std::string>(), "", ""},
                                    {"bg_mode", "updown", "", ""},
                                    {"bg_color", "#D9001B", "", ""},
                                    {"document", "one_inch", "", ""}});
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    EXPECT_EQ(generation::get_history().size(), 2u);

    // A size in millimetres at 600 dpi instead of a document.
    const auto sized = post(frame, {{"url", body["url"].get<std::string>(), "", ""},
                                    {"width_mm", "30", "", ""},
                                    {"height_mm", "40", "", ""},
                                    {"dpi", "600", "", ""}});
    ASSERT_TRUE(sized);
    ASSERT_EQ(sized->status, 200) << sized->body;
    const json made = testing::body_of(sized);
    EXPECT_EQ(std::tuple(made["width"], made["height"], made["dpi"]), std::tuple(709, 945, 600.0));
}

TEST_F(LocalIdPhotoRoute, PhotosThatCannotMakeOneAreRefusedWithTheReason) {
    testing::RunningFrame frame([](HttpFrame& f) {
        local_id_photo::register_local_id_photo_routes(
            f, local_id_photo_services(face_mesh_landmark_finder(MODELS), MODELS));
    });
    const vips::VImage source = portrait();
    const vips::VImage wall = vips::VImage::black(400, 500, vips::VImage::option()->set("bands", 3)) + 200;
    const vips::VImage two = source.join(source, VIPS_DIRECTION_HORIZONTAL);
    const vips::VImage cut_top = source.extract_area(0, 170, source.width(), source.height() - 170);
    // Above the 40-megapixel limit (one bit per pixel keeps the file small).
    void* huge_data = nullptr;
    std::size_t huge_size = 0;
    vips::VImage::black(8000, 5001)
        .write_to_buffer(".png", &huge_data, &huge_size, vips::VImage::option()->set("bitdepth", 1));
    const std::string huge(static_cast<const char*>(huge_data), huge_size);
    g_free(huge_data);
    const struct {
        const char* what;
        httplib::MultipartFormDataItems items;
        const char* error;
    } cases[] = {
        {"no photo", {{"document", "one_inch", "", ""}}, "请上传照片或选择一张结果图片"},
        {"no document", {{"file", png(source), "p.png", "image/png"}}, "请选择证件类型，或填写照片的宽、高（毫米）"},
        {"size out of range",
         {{"file", png(source), "p.png", "image/png"}, {"width_mm", "300", "", ""}, {"height_mm", "40", "", ""}},
         "照片尺寸应为 10–100 毫米"},
        {"dpi that is no number",
         {{"file", png(source), "p.png", "image/png"}, {"document", "one_inch", "", ""}, {"dpi", "3e", "", ""}},
         "输出分辨率应为 72–1200 DPI"},
        {"unknown document",
         {{"file", png(source), "p.png", "image/png"}, {"document", "moon_pass", "", ""}},
         "证件类型无效"},
        {"bad colour",
         {{"file", png(source), "p.png", "image/png"}, {"document", "one_inch", "", ""}, {"bg_color", "#43", "", ""}},
         "背景颜色无效"},
        {"bad mode",
         {{"file", png(source), "p.png", "image/png"}, {"document", "one_inch", "", ""}, {"bg_mode", "spiral", "", ""}},
         "背景模式无效"},
        {"not an image", {{"file", "hello", "p.png", "image/png"}, {"document", "one_inch", "", ""}}, nullptr},
        {"above 40 megapixels",
         {{"file", huge, "h.png", "image/png"}, {"document", "one_inch", "", ""}},
         "图片像素过大，最多支持 4000 万像素"},
        {"unknown result",
         {{"url", "/api/result-image/none.png", "", ""}, {"document", "one_inch", "", ""}},
         "找不到该结果图片"},
        {"no face", {{"file", png(wall), "w.png", "image/png"}, {"document", "one_inch", "", ""}}, "未检测到人脸"},
        {"two faces", {{"file", png(two), "t.png", "image/png"}, {"document", "one_inch", "", ""}}, nullptr},
        {"head cut by the top edge",
         {{"file", png(cut_top), "c.png", "image/png"}, {"document", "one_inch", "", ""}},
         nullptr},
    };
    for (const auto& c : cases) {
        const auto answer = post(frame, c.items);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, 400) << c.what << ": " << answer->body;
        const json body = testing::body_of(answer);
        ASSERT_TRUE(body.contains("error")) << c.what;
        const std::string error = body["error"];
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.what;
        } else {
            // Chinese text for the user (its first character is outside ASCII).
            EXPECT_TRUE(!error.empty() && static_cast<unsigned char>(error[0]) >= 0x80) << c.what << ": " << error;
        }
        std::printf("%-26s -> %s\n", c.what, error.c_str());
    }
    EXPECT_TRUE(generation::get_history().empty());
}

}  // namespace
}  // namespace fotaro
