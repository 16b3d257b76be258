// The compliance routes over loopback, with a landmark finder that places the
// landmarks on a drawn head (the dark ellipse on a light background), so that
// a crop can be checked again like any photo.
#include "compliance/compliance_routes.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/image_memory_budget.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "support/colour_photos.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace fotaro::compliance {
namespace {

namespace fs = std::filesystem;

// The box of the dark pixels of an image: crown, chin and sides of the head.
FaceLandmarks landmarks_of_drawn_head(const vips::VImage& rgb) {
    const vips::VImage dark = (rgb.extract_band(1) < 128) / 255;
    vips::VImage row_sums;                                     // 1 x height
    const vips::VImage column_sums = dark.project(&row_sums);  // width x 1
    int left = rgb.width(), right = -1, top = rgb.height(), bottom = -1;
    for (int y = 0; y < rgb.height(); ++y)
        if (row_sums.getpoint(0, y)[0] > 0) top = std::min(top, y), bottom = std::max(bottom, y);
    for (int x = 0; x < rgb.width(); ++x)
        if (column_sums.getpoint(x, 0)[0] > 0) left = std::min(left, x), right = std::max(right, x);
    FaceLandmarks face;
    if (right < 0) return {{}, "未检测到人脸"};
    const double cx = (left + right + 1) / 2.0, cy = (top + bottom + 1) / 2.0, rx = (right + 1 - left) / 2.0;
    face.points.assign(MESH_POINTS, {cx, cy});
    face.points[152] = {cx, bottom + 1.0};
    face.points[10] = {cx, top + (bottom - top) * 0.2};
    face.points[33] = {cx - rx * 0.55, cy}, face.points[133] = {cx - rx * 0.35, cy};
    face.points[362] = {cx + rx * 0.35, cy}, face.points[263] = {cx + rx * 0.55, cy};
    face.points[234] = {cx - rx, cy}, face.points[454] = {cx + rx, cy};
    return face;
}

// A white portrait of width x height with a head of the given pixel size,
// its crown at crown_y, centred.
std::string portrait_png(int width, int height, int head_w, int head_h, int crown_y) {
    std::vector<unsigned char> pixels(std::size_t(width) * height * 3, 255);
    const double cx = width / 2.0, cy = crown_y + head_h / 2.0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double dx = (x + 0.5 - cx) / (head_w / 2.0), dy = (y + 0.5 - cy) / (head_h / 2.0);
            if (dx * dx + dy * dy > 1) continue;
            unsigned char* p = &pixels[(std::size_t(y) * width + x) * 3];
            p[0] = 60, p[1] = 40, p[2] = 30;
        }
    return encode_png({pixels.data(), width, height, 3});
}

// The PNG with its header claiming another size; the pixel data stays small.
std::string claiming_size(std::string png, std::uint32_t width, std::uint32_t height) {
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = char(v >> (24 - 8 * i));
    };
    put32(16, width);
    put32(20, height);
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<unsigned char>(png[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    put32(29, ~crc);
    return png;
}

class ComplianceRoutes : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }

    httplib::Result post(const std::string& path, const json& body) {
        return frame.client().Post(path, body.dump(), "application/json");
    }

    json check(const json& body, int status = 200) {
        const auto result = post("/api/compliance/check", body);
        EXPECT_TRUE(result);
        if (!result) return {};
        EXPECT_EQ(result->status, status) << result->body;
        return testing::body_of(result);
    }

    std::atomic<int> finder_calls{0};
    std::string finder_problem;
    std::mutex seen_mutex;
    vips::VImage seen;  // the last image the finder was given
    testing::RunningFrame frame{[this](HttpFrame& f) {
        register_compliance_routes(f, [this](const vips::VImage& rgb) {
            ++finder_calls;
            {
                std::lock_guard lock(seen_mutex);
                seen = rgb.copy_memory();
            }
            if (!finder_problem.empty()) return FaceLandmarks{{}, finder_problem};
            return landmarks_of_drawn_head(rgb);
        });
    }};
};

TEST_F(ComplianceRoutes, DocumentsAreListed) {
    const auto result = frame.client().Get("/api/compliance/documents");
    ASSERT_TRUE(result);
    const json body = testing::body_of(result);
    ASSERT_EQ(body["documents"].size(), document_rules().size());
    EXPECT_EQ(body["documents"][1]["id"], "passport");
    EXPECT_EQ(body["documents"][1]["width_mm"], 33.0);
}

TEST_F(ComplianceRoutes, CheckOfAResultThenItsCropPassesTheCheck) {
    // A loose portrait in results/: head 200 x 330 px, far from every edge.
    write_file_atomic(storage_paths().results_dir / "portrait.png", portrait_png(900, 1100, 200, 330, 250));
    const json answer = check({{"url", "/api/result-image/portrait.png"}, {"document", "passport"}});
    EXPECT_EQ(answer["verdict"], "不合格");  // 900 x 1100 px at 300 dpi is no passport photo
    EXPECT_EQ(answer["dpi"], 300.0);
    ASSERT_TRUE(answer["crop"].is_object()) << answer.dump();
    bool head_height_seen = false;
    for (const json& rule : answer["rules"]) {
        if (rule["id"] != "head_height") continue;
        head_height_seen = true;
        EXPECT_EQ(rule["unit"], "mm");
        EXPECT_NEAR(rule["value"].get<double>(), 330 / (300 / 25.4), 0.15);
    }
    EXPECT_TRUE(head_height_seen);

    const auto made =
        post("/api/compliance/crop", {{"url", "/api/result-image/portrait.png"}, {"document", "passport"}});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    const json crop = testing::body_of(made);
    const std::string name = crop["filename"];
    EXPECT_EQ(crop["url"], "/api/result-image/" + name);
    EXPECT_EQ(crop["downloadUrl"], "/api/download/" + name);
    const std::string bytes = read_file_bytes(storage_paths().results_dir / name);
    const vips::VImage written = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    EXPECT_EQ(std::pair(written.width(), written.height()), std::pair(390, 567));
    const auto dpi = read_stored_resolution(bytes);
    ASSERT_TRUE(dpi);
    EXPECT_NEAR(dpi->x, 300, 0.01);

    const json again = check({{"url", crop["url"]}, {"document", "passport"}});
    EXPECT_EQ(again["verdict"], "合格") << again["rules"].dump();
}

TEST_F(ComplianceRoutes, CheckOfBase64Image) {
    const std::string png = portrait_png(390, 567, 213, 360, 47);
    const json answer = check({{"image_b64", base64_encode(png)}, {"document", "passport"}});
    EXPECT_EQ(answer["verdict"], "合格") << answer["rules"].dump();
    EXPECT_EQ(answer["width"], 390);
}

// With the process's image memory taken, a check or crop waits its turn, then
// answers busy before the photo is decoded.
TEST_F(ComplianceRoutes, AFullMemoryBudgetAnswersBusy) {
    const json body = {{"image_b64", base64_encode(portrait_png(390, 567, 213, 360, 47))}, {"document", "passport"}};
    ImageMemoryBudget& budget = image_memory_budget();
    budget.set_wait(std::chrono::milliseconds(30));
    {
        const ImageMemoryBudget::Reservation everything = budget.reserve(budget.capacity());
        for (const char* route : {"/api/compliance/check", "/api/compliance/crop"}) {
            const auto result = post(route, body);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 503) << route;
            EXPECT_EQ(testing::body_of(result)["error"], MESSAGE_SYSTEM_BUSY) << route;
        }
    }
    budget.set_wait(DEFAULT_IMAGE_MEMORY_WAIT);
    EXPECT_EQ(finder_calls, 0);
    EXPECT_EQ(check(body)["verdict"], "合格");
}

TEST_F(ComplianceRoutes, PhotosFromOtherProgramsAreCheckedUprightInSrgb) {
    finder_problem = "未检测到人脸";
    for (const testing::ColourPhoto& photo : testing::colour_photos()) {
        check({{"image_b64", base64_encode(photo.bytes)}, {"document", "passport"}}, 400);
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(testing::colour_difference(seen, photo), "");
    }
}

TEST_F(ComplianceRoutes, RefusalsAnswer400WithTheirMessages) {
    const std::string png = portrait_png(390, 567, 213, 360, 47);
    write_file_atomic(storage_paths().results_dir / "huge.png", claiming_size(png, 8001, 5000));
    struct Case {
        const char* what;
        json body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no document", {{"image_b64", base64_encode(png)}}, "证件类型无效"},
        {"unknown document", {{"image_b64", base64_encode(png)}, {"document", "moon"}}, "证件类型无效"},
        {"no photo", {{"document", "passport"}}, "请提供照片"},
        {"missing result", {{"url", "/api/result-image/none.png"}, {"document", "passport"}}, "找不到该结果图片"},
        {"result outside results/",
         {{"url", "/api/result-image/../config.json"}, {"document", "passport"}},
         "找不到该结果图片"},
        {"over the pixel limit",
         {{"url", "/api/result-image/huge.png"}, {"document", "passport"}},
         "图片像素过大，最多支持 4000 万像素"},
        {"not Base64", {{"image_b64", "@@@"}, {"document", "passport"}}, "排版图片编码无效"},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/api/compliance/check", "/api/compliance/crop"}) {
            const auto result = post(path, c.body);
            ASSERT_TRUE(result) << c.what;
            EXPECT_EQ(result->status, 400) << c.what << " " << path;
            EXPECT_EQ(testing::body_of(result)["error"], c.message) << c.what << " " << path;
        }
    }
    EXPECT_EQ(finder_calls, 0);  // nothing refused was decoded or searched
}

TEST_F(ComplianceRoutes, FaceProblemsAndImpossibleCropsAnswer400) {
    const std::string b64 = base64_encode(portrait_png(390, 567, 213, 360, 47));
    for (const char* problem : {"未检测到人脸", "检测到多人脸或没有唯一人脸"}) {
        finder_problem = problem;
        EXPECT_EQ(check({{"image_b64", b64}, {"document", "passport"}}, 400)["error"], problem);
    }
    finder_problem.clear();
    // A head touching the top edge leaves no room for the crown margin.
    const std::string cut = base64_encode(portrait_png(600, 800, 200, 330, -20));
    const auto result = post("/api/compliance/crop", {{"image_b64", cut}, {"document", "passport"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(testing::body_of(result)["error"], "头部离原图边缘太近，无法裁出合规照片");
    EXPECT_TRUE(fs::is_empty(storage_paths().results_dir));
}

}  // namespace
}  // namespace fotaro::compliance
