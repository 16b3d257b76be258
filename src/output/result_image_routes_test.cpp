#include "output/result_image_routes.h"

#include "core/atomic_file.h"
#include "core/image_output.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "output/output_routes.h"
#include "support/raw_http.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <vector>

namespace fotaro::output {
namespace {

namespace fs = std::filesystem;

class ResultImageRoutes : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        const fs::path results = storage_paths().results_dir;
        write_file_atomic(results / "a.png", "png bytes");
        fs::create_directories(results / "sub");
        write_file_atomic(results / "sub" / "照片\"1\".JPG", "jpeg bytes");
        write_file_atomic(storage_paths().cache_dir / "c.webp", "webp bytes");
        write_file_atomic(storage_paths().writable_dir / "config.json", "{}");
    }
    testing::RawAnswer get(const std::string& target, const std::string& headers = "") {
        return testing::raw_request(frame.port(), testing::request_text(frame.port(), "GET", target, headers));
    }
    testing::RunningFrame frame{register_output_routes};
};

TEST_F(ResultImageRoutes, ServesInlineOrAsDownloadWithTheTypeOfTheExtension) {
    struct Case {
        std::string target;
        std::string body;
        std::string type;
        std::string disposition;
    };
    const std::vector<Case> cases = {
        {"/api/result-image/a.png", "png bytes", "image/png", "inline; filename=\"a.png\""},
        {"/api/download-image/a.png", "png bytes", "image/png", "attachment; filename=\"a.png\""},
        {"/api/result-image/c.webp?t=1", "webp bytes", "image/webp", "inline; filename=\"c.webp\""},
        {"/api/download/c.webp", "webp bytes", "image/webp", "attachment; filename=\"c.webp\""},
        {"/api/download-image/sub/%E7%85%A7%E7%89%87%221%22.JPG", "jpeg bytes", "image/jpeg",
         "attachment; filename=\"______\\\"1\\\".JPG\"; filename*=UTF-8''%E7%85%A7%E7%89%87%221%22.JPG"},
    };
    for (const Case& c : cases) {
        testing::RawAnswer answer = get(c.target);
        ASSERT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(answer.header("content-type"), c.type) << c.target;
        EXPECT_EQ(answer.header("content-disposition"), c.disposition) << c.target;
        EXPECT_EQ(answer.header("cache-control"), "public, max-age=86400") << c.target;
        EXPECT_FALSE(answer.header("etag").empty()) << c.target;
    }
}

TEST_F(ResultImageRoutes, AnswersConditionalRequests) {
    testing::RawAnswer first = get("/api/result-image/a.png");
    ASSERT_EQ(first.status, 200);
    testing::RawAnswer again = get("/api/result-image/a.png", "If-None-Match: " + first.header("etag") + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    testing::RawAnswer since =
        get("/api/result-image/a.png", "If-Modified-Since: " + first.header("last-modified") + "\r\n");
    EXPECT_EQ(since.status, 304);
}

TEST_F(ResultImageRoutes, FindsNothingOutsideResultsAndCache) {
    for (const std::string target :
         {"/api/result-image/missing.png", "/api/result-image/../config.json", "/api/download-image/..%2fconfig.json",
          "/api/download/..%2Fconfig.json", "/api/download/../config.json", "/api/result-image/sub%2Fa.png",
          "/api/download-image/%2e%2e%5cconfig.json", "/api/result-image/sub"}) {
        testing::RawAnswer answer = get(target);
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.body, "{\"error\":\"\\u6587\\u4ef6\\u4e0d\\u5b58\\u5728\"}") << target;
    }
}

// A 4 x 2 RGB picture, black on its left half and white on its right, at 300 dpi.
std::string half_black_png() {
    std::vector<unsigned char> pixels(4 * 2 * 3, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 2; x < 4; ++x)
            for (int c = 0; c < 3; ++c) pixels[(y * 4 + x) * 3 + c] = 255;
    return encode_png({pixels.data(), 4, 2, 3}, Resolution{300, 300});
}

class MirrorRoute : public ResultImageRoutes {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_output_tests"), 0); }
    httplib::Result mirror(const std::string& body) {
        return frame.client().Post("/api/result-image-mirror", body, "application/json");
    }
};

// A result turned left to right becomes a new result of its own format with
// its resolution; the source stays as it was.
TEST_F(MirrorRoute, WritesTheImageTurnedAsANewResult) {
    const std::string png = half_black_png();
    write_file_atomic(storage_paths().results_dir / "face.png", png);
    write_file_atomic(storage_paths().cache_dir / "face.jpg", convert_image_bytes(png, "jpg"));
    const std::pair<std::string, std::string> cases[] = {{"/api/result-image/face.png", ".png"},
                                                         {"/api/download/face.jpg", ".jpg"}};
    for (const auto& [url, extension] : cases) {
        auto answer = mirror(nlohmann::json{{"url", url}}.dump());
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << url << answer->body;
        const auto made = nlohmann::json::parse(answer->body);
        const std::string name = made["filename"];
        EXPECT_TRUE(name.starts_with("mirror_") && name.ends_with(extension)) << name;
        EXPECT_EQ(made["url"], "/api/result-image/" + name);
        const std::string bytes = read_file_bytes(storage_paths().results_dir / name);
        const auto stored = read_stored_resolution(bytes);
        ASSERT_TRUE(stored) << url;
        EXPECT_NEAR(stored->x, 300, 0.01);  // PNG keeps dots per metre
        vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        ASSERT_EQ(image.width(), 4);
        ASSERT_EQ(image.height(), 2);
        EXPECT_GT(image.getpoint(0, 1)[0], 200) << url;  // the white half is on the left now
        EXPECT_LT(image.getpoint(3, 1)[0], 50) << url;
    }
    EXPECT_EQ(read_file_bytes(storage_paths().results_dir / "face.png"), png);
}

TEST_F(MirrorRoute, RefusesWhatIsNoResultImage) {
    const std::tuple<std::string, int, std::string> cases[] = {
        {"{}", 400, "请提供要翻转的图片地址"},
        {R"({"url": 7})", 400, "请提供要翻转的图片地址"},
        {R"({"url": "/api/result-image/missing.png"})", 404, "文件不存在"},
        {R"({"url": "/api/result-image/../config.json"})", 404, "文件不存在"},
        {R"({"url": "http://example.com/api/result-image/a.png"})", 404, "文件不存在"},
        {R"({"url": "/api/result-image/a.png"})", 400, "图片无法读取，请重新生成或选择其他结果"},
    };
    for (const auto& [body, status, message] : cases) {
        auto answer = mirror(body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status) << body;
        EXPECT_EQ(nlohmann::json::parse(answer->body).value("error", ""), message) << body;
    }
}

TEST(ContentTypes, FollowTheExtension) {
    EXPECT_EQ(image_content_type("a.JPEG"), "image/jpeg");
    EXPECT_EQ(image_content_type("a.jpg"), "image/jpeg");
    EXPECT_EQ(image_content_type("a.gif"), "application/octet-stream");
    EXPECT_EQ(image_content_type("png"), "application/octet-stream");
    EXPECT_EQ(content_disposition("inline", "a\r\nb\\.png"),
              "inline; filename=\"a__b\\\\.png\"; filename*=UTF-8''a%0D%0Ab%5C.png");
}

}  // namespace
}  // namespace fotaro::output
