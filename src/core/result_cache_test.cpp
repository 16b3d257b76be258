#include "core/result_cache.h"

#include "core/atomic_file.h"
#include "core/image_check.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "support/local_https_server.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const char* const HOST = "results.example";

class ResultCache : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        server.routes().Get("/photo.png", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(photo, "image/png");
        });
        server.routes().Get("/text.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not an image", "image/png");
        });
        // Endless chunks: only the reader's own limit ends the transfer.
        server.routes().Get("/huge.png", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("image/png", [this](std::size_t, httplib::DataSink& sink) {
                const std::string chunk(1 << 20, 'x');
                if (served >= (std::size_t{400} << 20) || !sink.write(chunk.data(), chunk.size())) return false;
                served += chunk.size();
                return true;
            });
        });
    }
    std::string url(const std::string& path) { return server.url(HOST, path); }
    std::string log_text() { return read_file_bytes(storage_paths().log_file); }

    std::string photo = [] {
        std::vector<unsigned char> pixels(200 * 150 * 3, 0x40);
        return encode_png({pixels.data(), 200, 150, 3});
    }();
    std::atomic<std::size_t> served{0};
    testing::LocalHttpsServer server{{HOST}};
    testing::ScopedOutboundPolicy policy{
        testing::test_outbound_policy({{HOST, {*parse_ip_address("127.0.0.1")}}}, server.ca_file())};
};

TEST_F(ResultCache, CachesAnImageOnceUnderItsDigest) {
    const std::string path = download_and_cache_image(url("/photo.png"));
    ASSERT_EQ(path, cached_result_path(url("/photo.png")));
    EXPECT_EQ(read_file_bytes(path), photo);
    EXPECT_EQ(download_and_cache_image(url("/photo.png")), path);
    EXPECT_EQ(server.requested_paths(), std::vector<std::string>{"/photo.png"});
}

TEST_F(ResultCache, RefusesWhatIsNotAnAcceptableImage) {
    EXPECT_EQ(download_and_cache_image(url("/text.png")), "");
    EXPECT_EQ(download_and_cache_image(url("/missing.png")), "");
    EXPECT_FALSE(fs::exists(cached_result_path(url("/text.png"))));
    EXPECT_NE(log_text().find("Failed to download result image " + url("/text.png")), std::string::npos);
}

TEST_F(ResultCache, StopsReadingPastSixtyFourMebibytes) {
    EXPECT_EQ(download_and_cache_image(url("/huge.png")), "");
    EXPECT_FALSE(fs::exists(cached_result_path(url("/huge.png"))));
    EXPECT_NE(log_text().find("结果图片超过 64 MB"), std::string::npos);
    // The transfer ended well before the server ran out of chunks (socket
    // buffers on both sides may hold several MiB beyond what was read).
    EXPECT_LT(served.load(), std::size_t{200} << 20);
}

}  // namespace
}  // namespace fotaro
