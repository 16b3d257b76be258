/*
 * Tests the relay for preview pictures end to end: a client asks a running frame, which reads
 * local files or downloads from a simulated image host on loopback. A temporary folder stands in
 * for the static directory, and the catalogue written there decides which remote addresses may be
 * fetched. The simulator counts requests, which is how the tests tell a kept picture from a new
 * download. Because kept pictures outlive a single test, the fixture clears them before and after
 * each one.
 */
#include "generation/preset_routes.h"

#include "core/clock.h"
#include "core/image_check.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "generation/preset_image_cache.h"
#include "generation/presets.h"
#include "runninghub_sim.h"
#include "support/local_https_server.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <fstream>
#include <vector>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

// A width x height PNG whose pixels depend on seed, so pictures differ.
std::string png_picture(int width, int height, int seed = 0) {
    // Widening the first factor makes the whole product use std::size_t rather than int.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7 + seed);
    return encode_png({pixels.data(), width, height, 3});
}

// The PNG grown to exactly size bytes by a private chunk before IEND.
std::string png_of_size(std::size_t size) {
    // 160 pixels each way is above the minimum of 128, so the result can be refused only for its
    // size in bytes.
    std::string png = png_picture(160, 160);
    // A PNG chunk adds 12 bytes to its data: four each for length, type and checksum. The
    // requested size must be at least 12 above that of the plain picture, or this unsigned
    // subtraction would wrap round.
    const std::size_t data = size - png.size() - 12;
    // PNG stores its numbers with the highest byte first.
    auto big_endian = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The lower-case first letter marks the chunk as optional, so decoders may skip it. The
    // checksum covers type and data but not the length.
    const std::string typed = "prVt" + std::string(data, 'p');
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
    // The closing IEND chunk carries no data and is therefore exactly 12 bytes long, so this
    // position is where it begins.
    png.insert(png.size() - 12, big_endian(data) + typed + big_endian(crc));
    return png;
}

// Encodes a plain grey picture of 200 x 150 in the format named by a file suffix such as ".jpg".
// libvips allocates the buffer, so the bytes are copied out before it is released.
std::string vips_picture(const char* format) {
    vips::VImage image = vips::VImage::black(200, 150, vips::VImage::option()->set("bands", 3)) + 90;
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(format, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// The relay over the frame on loopback; remote pictures come from the
// simulator's image host, reached through the test resolver.
class PresetImageTest : public testing::RouteTest {
protected:
    // libvips has to be started before its first use, and once for the whole suite is enough.
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_generation_tests"), 0); }

    void SetUp() override {
        // The base class is set up first and torn down last, with the steps in between undone in
        // TearDown.
        RouteTest::SetUp();
        set_preset_static_dir_for_tests(folder.path());
        clear_preset_image_cache_for_tests();
    }
    void TearDown() override {
        clear_preset_image_cache_for_tests();
        set_preset_static_dir_for_tests(std::nullopt);
        RouteTest::TearDown();
    }

    // Publishes each picture on the image host and lists its address in the catalogue.
    std::vector<std::string> list_pictures(const std::vector<std::pair<std::string, std::string>>& pictures,
                                           const std::string& content_type = "image/png") {
        json options = json::array();
        std::vector<std::string> urls;
        for (const auto& [name, bytes] : pictures) {
            simulator.publish_picture(name, bytes, content_type);
            urls.push_back(simulator.picture_url(name));
            // The index is the number of options so far, so the first picture gets 0. The returned
            // addresses have the same order as the pictures.
            options.push_back({{"index", options.size()}, {"preview_image_url", urls.back()}});
        }
        // Replaces the whole catalogue, so only the pictures of the latest call are listed.
        write_catalogue(options);
        return urls;
    }
    void write_catalogue(const json& options) {
        set_preset_static_dir_for_tests(folder.path());
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before a request can read it.
        std::ofstream(folder / "presets.json")
            << json{{"categories", {{{"id", "remote"}, {"name", "远程"}, {"options", options}}}}}.dump();
    }
    httplib::Result relay(const std::string& url) {
        // The address is encoded as a whole, so that its own special characters cannot end the
        // parameter early.
        return frame.client().Get("/api/preset-image?url=" + httplib::detail::encode_query_param(url));
    }
    // Counts the requests that reached the image host, whether or not the relay accepted the
    // answer.
    std::size_t downloads(const std::string& name) { return simulator.request_count("/pictures/" + name); }

    static std::string log_text() {
        std::ifstream file(storage_paths().log_file);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    testing::TempDir folder;
    runninghub_sim::Simulator simulator;
    // Needs the simulator's certificate file, so it must be declared after the simulator. Only the
    // image host is given an address, namely loopback, where the simulator listens.
    testing::ScopedOutboundPolicy policy{testing::test_outbound_policy(
        {{runninghub_sim::IMAGE_HOST, {*parse_ip_address("127.0.0.1")}}}, simulator.ca_file())};
    // Declared last and therefore destroyed first, so the frame is gone before the policy and the
    // simulator it relies on.
    testing::RunningFrame frame{register_preset_routes};
};

TEST_F(PresetImageTest, MissingAddressIsRefused) {
    // The parameter is absent, empty, or replaced by one with another name.
    for (const char* path : {"/api/preset-image", "/api/preset-image?url=", "/api/preset-image?other=1"}) {
        auto answer = frame.client().Get(path);
        EXPECT_EQ(answer->status, 400) << path;
        EXPECT_EQ(testing::body_of(answer), (json{{"error", "Missing url parameter"}})) << path;
    }
}

TEST_F(PresetImageTest, LocalPreviewsAreServedFromInsidePreviewsOnly) {
    fs::create_directories(folder / "previews" / "a");
    const std::string png = png_picture(128, 128);
    std::ofstream(folder / "previews" / "a" / "001.png") << png;
    std::ofstream(folder / "previews" / "a" / "002.JPG") << "jpeg bytes";
    std::ofstream(folder / "previews" / "a" / "003.bin") << "other bytes";
    std::ofstream(folder / "presets.json") << "{}";
    std::ofstream(folder / "outside.png") << png;
    // The link lies inside the previews folder but its target does not, so checking the path as
    // text would not be enough.
    fs::create_symlink(folder / "outside.png", folder / "previews" / "link.png");

    struct Served {
        const char* url;
        const char* type;
    };
    // For local files the type follows the extension, in either case, and an unknown extension
    // gives image/jpeg. The contents are not examined, so plain text is enough here.
    for (const Served& s : std::vector<Served>{{"/static/previews/a/001.png", "image/png"},
                                               {"/static/previews/a/./002.JPG", "image/jpeg"},
                                               {"/static/previews/a/003.bin", "image/jpeg"}}) {
        auto answer = relay(s.url);
        ASSERT_EQ(answer->status, 200) << s.url;
        EXPECT_EQ(answer->get_header_value("Content-Type"), s.type) << s.url;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << s.url;
    }
    EXPECT_EQ(relay("/static/previews/a/001.png")->body, png);

    // Two paths climb out with "..", one goes through the link, one names a folder, one a missing
    // file, and one has a newline after a valid name. All get the same answer, which does not
    // reveal whether a file exists.
    for (const char* url :
         {"/static/previews/../presets.json", "/static/previews/a/../../outside.png", "/static/previews/link.png",
          "/static/previews/a", "/static/previews/a/missing.png", "/static/previews/a/001.png\n"}) {
        auto answer = relay(url);
        EXPECT_EQ(answer->status, 403) << url;
        EXPECT_EQ(testing::body_of(answer), (json{{"error", "图片地址不在预设白名单中"}})) << url;
    }
    EXPECT_NE(log_text().find("WARNING - Local preview not found: "), std::string::npos);
}

TEST_F(PresetImageTest, OnlyAddressesTheCatalogueNamesAreFetched) {
    list_pictures({{"listed.png", png_picture(200, 200)}});
    simulator.publish_picture("unlisted.png", png_picture(200, 200), "image/png");
    auto answer = relay(simulator.picture_url("unlisted.png"));
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(testing::body_of(answer), (json{{"error", "图片地址不在预设白名单中"}}));
    // No request arrived at all, so the catalogue is consulted before anything is downloaded.
    EXPECT_EQ(downloads("unlisted.png"), 0u);
    // An empty preview_image_url allows nothing.
    write_catalogue({{{"index", 1}, {"preview_image_url", ""}}});
    // The new catalogue no longer names this picture. It was never relayed before, so no kept copy
    // is involved.
    EXPECT_EQ(relay(simulator.picture_url("listed.png"))->status, 403);
}

TEST_F(PresetImageTest, AnswersTheDetectedTypeWhateverTheRemoteClaims) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* remote_type;
        const char* type;
    };
    // The claimed types are wrong or empty, while the bytes are valid pictures. The answer must
    // follow the bytes.
    const std::vector<Case> cases = {{"page.png", png_picture(200, 200), "text/html", "image/png"},
                                     {"photo.jpg", vips_picture(".jpg"), "image/png", "image/jpeg"},
                                     {"photo.webp", vips_picture(".webp"), "", "image/webp"}};
    for (const Case& c : cases) {
        list_pictures({{c.name, c.bytes}}, c.remote_type);
        auto answer = relay(simulator.picture_url(c.name));
        ASSERT_EQ(answer->status, 200) << c.name << " " << answer->body;
        EXPECT_EQ(answer->body, c.bytes) << c.name;
        EXPECT_EQ(answer->get_header_value("Content-Type"), c.type) << c.name;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << c.name;
    }
}

TEST_F(PresetImageTest, RefusedPicturesAnswerWithTheReasonAndAreNotKept) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* error;
    };
    // The first picture is below 128 pixels, the second is not a picture, and the third is valid
    // but one byte too large. Only the size limit is answered with 400.
    const std::vector<Case> cases = {
        {"small.png", png_picture(100, 100), 500, "图片尺寸过小，宽高至少为 128 像素"},
        {"page.html", "<html><script>alert(1)</script></html>", 500, "文件不是有效图片或图片已损坏"},
        {"huge.png", png_of_size(MAX_UPLOAD_BYTES + 1), 400, "远程图片不能超过 10 MB"},
    };
    for (const Case& c : cases) {
        const std::string url = list_pictures({{c.name, c.bytes}})[0];
        // The second attempt must reach the image host again, which shows that a refusal is not
        // remembered.
        for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
            auto answer = relay(url);
            EXPECT_EQ(answer->status, c.status) << c.name;
            EXPECT_EQ(testing::body_of(answer), (json{{"error", c.error}})) << c.name;
            EXPECT_EQ(downloads(c.name), attempt) << c.name;
        }
        EXPECT_NE(log_text().find("WARNING - Failed to proxy preset image: " + url + " - " + c.error),
                  std::string::npos)
            << c.name;
    }
    // Exactly the limit is accepted.
    const std::string limit = png_of_size(MAX_UPLOAD_BYTES);
    auto answer = relay(list_pictures({{"limit.png", limit}})[0]);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.size(), MAX_UPLOAD_BYTES);
}

TEST_F(PresetImageTest, RedirectsAreFollowedAndCheckedAtEveryHop) {
    const std::string png = png_picture(200, 200);
    // The target is published but not listed in the catalogue. Only the address asked for has to
    // be listed; the ones it redirects to are checked by other rules.
    simulator.publish_picture("target.png", png, "image/png");
    simulator.publish_redirect("moved.png", simulator.picture_url("target.png"));
    // Same host but without TLS, so it is the scheme that gets refused.
    simulator.publish_redirect("plain.png", "http://" + std::string(runninghub_sim::IMAGE_HOST) + "/x.png");
    // The test resolver has no address for this host.
    simulator.publish_redirect("unknown.png", "https://unknown.example.com/x.png");
    // hop1 -> hop2 -> hop3 -> hop1 ...
    simulator.publish_redirect("hop1", simulator.picture_url("hop2"));
    simulator.publish_redirect("hop2", simulator.picture_url("hop3"));
    simulator.publish_redirect("hop3", simulator.picture_url("hop1"));
    json options = json::array();
    for (const char* name : {"moved.png", "plain.png", "unknown.png", "hop1"})
        options.push_back({{"index", options.size()}, {"preview_image_url", simulator.picture_url(name)}});
    write_catalogue(options);

    auto moved = relay(simulator.picture_url("moved.png"));
    ASSERT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, png);
    EXPECT_EQ(downloads("target.png"), 1u);
    struct Refused {
        const char* name;
        const char* error;
    };
    for (const Refused& r : std::vector<Refused>{{"plain.png", "仅允许公开网络的 HTTPS 图片地址"},
                                                 {"unknown.png", "图片地址无法解析"},
                                                 {"hop1", "图片地址重定向次数过多"}}) {
        auto answer = relay(simulator.picture_url(r.name));
        EXPECT_EQ(answer->status, 500) << r.name;
        EXPECT_EQ(testing::body_of(answer), (json{{"error", r.error}})) << r.name;
    }
    // The requests go to hop1, hop2, hop3 and hop1 again. Three redirects are followed and the
    // fourth is refused, so hop1 is asked twice.
    EXPECT_EQ(downloads("hop1"), 2u);  // the first request and the fourth answer
}

TEST_F(PresetImageTest, KeptPicturesAreServedWithoutDownloadForAnHour) {
    double now = 1'800'000'000;
    // Captures now by reference, so the additions below move the program's clock.
    clock::ScopedClock clock_override([&] {
        return clock::TimePoint(
            std::chrono::duration_cast<clock::TimePoint::duration>(std::chrono::duration<double>(now)));
    });
    const std::string png = png_picture(200, 200);
    const std::string url = list_pictures({{"kept.png", png}})[0];
    EXPECT_EQ(relay(url)->body, png);
    now += 3599;
    auto again = relay(url);
    EXPECT_EQ(again->body, png);
    // The type is kept with the bytes, and a kept picture is sent with the same headers as a
    // downloaded one.
    EXPECT_EQ(again->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(again->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(downloads("kept.png"), 1u);
    // The picture is now exactly 3600 seconds old, which already counts as stale, so it is
    // downloaded again.
    now += 1;
    EXPECT_EQ(relay(url)->body, png);
    EXPECT_EQ(downloads("kept.png"), 2u);
}

TEST_F(PresetImageTest, TheEightyFirstPictureEvictsTheFirst) {
    std::vector<std::pair<std::string, std::string>> pictures;
    // Runs from 0 to 80 and so makes 81 pictures. The number is also the seed, so a body taken
    // from the wrong entry would be noticed.
    for (int i = 0; i <= static_cast<int>(PRESET_IMAGE_CACHE_ENTRIES); ++i)
        pictures.emplace_back(std::to_string(i) + ".png", png_picture(128, 128, i));
    const std::vector<std::string> urls = list_pictures(pictures);
    // Relaying in order fills the cache with the first 80; the last one then pushes out picture 0.
    for (const std::string& url : urls) ASSERT_EQ(relay(url)->status, 200) << url;
    // Picture 1 has to be checked before picture 0: fetching 0 again stores it anew and evicts 1,
    // by then the oldest.
    EXPECT_EQ(relay(urls[1])->body, pictures[1].second);
    EXPECT_EQ(downloads("1.png"), 1u);
    EXPECT_EQ(relay(urls[0])->body, pictures[0].second);
    EXPECT_EQ(downloads("0.png"), 2u);
}

}  // namespace
}  // namespace fotaro::generation
