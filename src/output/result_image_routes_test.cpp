#include "output/result_image_routes.h"

#include "core/atomic_file.h"
#include "core/storage.h"
#include "output/output_routes.h"
#include "support/raw_http.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>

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
