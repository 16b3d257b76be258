// The photo named on the command line or handed over by a later launch, and
// the route through which the interface takes it once.
#include "app/opened_photo.h"

#include "core/image_check.h"
#include "support/phone_photos.h"
#include "support/raw_http.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips8>

namespace fotaro {
namespace {
namespace fs = std::filesystem;

std::string png_of(int width, int height) {
    void* data = nullptr;
    std::size_t size = 0;
    testing::plain_image(width, height).write_to_buffer(".png", &data, &size);
    std::string png(static_cast<const char*>(data), size);
    g_free(data);
    return png;
}

class OpenedPhotoTest : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0);
        clear_opened_photo_for_tests();
    }
    void TearDown() override {
        clear_opened_photo_for_tests();
        RouteTest::TearDown();
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path path = files.path() / name;
        testing::write_bytes(path, bytes);
        return path;
    }
    httplib::Result take(testing::RunningFrame& running) { return running.client().Get("/api/opened-photo"); }

    testing::TempDir files;
};

TEST_F(OpenedPhotoTest, TheNewestPhotoIsHandedOverOnceAsTheIntakeMakesIt) {
    testing::RunningFrame running(register_opened_photo_routes);
    auto nothing = take(running);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->status, 204);

    const std::string older = png_of(200, 200);
    const std::string newer = png_of(300, 260);
    ASSERT_TRUE(offer_opened_photo(file("older.png", older)));
    ASSERT_TRUE(offer_opened_photo(file("张三 证件.png", newer)));
    // As it comes over the wire: the client library would decode the name.
    auto answer =
        testing::raw_request(running.port(), testing::request_text(running.port(), "GET", "/api/opened-photo"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.body == newer);
    EXPECT_EQ(answer.header("content-type"), "image/png");
    EXPECT_EQ(answer.header("x-source-format"), "PNG");
    EXPECT_EQ(answer.header("x-photo-name"), "%E5%BC%A0%E4%B8%89%20%E8%AF%81%E4%BB%B6.png");
    EXPECT_EQ(take(running)->status, 204);

    // A scanner's TIFF comes as the JPEG every route takes in, named so.
    const std::string tiff = testing::encode_as(testing::plain_image(300, 400), testing::PhoneFormat::tiff);
    ASSERT_TRUE(offer_opened_photo(file("scan.tiff", tiff)));
    auto converted = take(running);
    ASSERT_EQ(converted->status, 200) << converted->body;
    EXPECT_EQ(converted->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(converted->get_header_value("X-Source-Format"), "TIFF");
    EXPECT_EQ(converted->get_header_value("X-Photo-Name"), "scan.jpg");
    EXPECT_TRUE(validate_image_bytes(converted->body).format == "JPEG");
}

// An image the intake refuses reaches the interface as the intake's refusal, once.
TEST_F(OpenedPhotoTest, ARefusedPhotoAnswersTheIntakeRefusalOnce) {
    testing::RunningFrame running(register_opened_photo_routes);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"tiny.png", png_of(60, 60)},
        {"animation.gif", "GIF89a" + std::string(64, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(offer_opened_photo(file(c.name, c.bytes)));
        auto refused = take(running);
        EXPECT_EQ(refused->status, 400);
        EXPECT_NE(testing::body_of(refused).value("error", ""), "");
        EXPECT_EQ(take(running)->status, 204);
    }
}

// Only regular image files within the upload limit are taken; anything else is
// passed over and the photo waiting before stays.
TEST_F(OpenedPhotoTest, OnlyRegularImageFilesWithinTheLimitAreTaken) {
    const std::string photo = png_of(200, 200);
    const fs::path fifo = files.path() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(files.path() / "folder.png");
    const struct {
        fs::path path;
        bool taken;
    } cases[] = {
        {file("photo.png", photo), true},
        {files.path() / "missing.png", false},
        {files.path() / "folder.png", false},
        {fifo, false},
        {file("notes.png", "these are no pixels"), false},
        {file("huge.png", photo + std::string(MAX_UPLOAD_BYTES, '\0')), false},
        {file("limit.png", photo + std::string(MAX_UPLOAD_BYTES - photo.size(), '\0')), true},
    };
    for (const auto& c : cases) EXPECT_EQ(read_opened_photo(c.path).has_value(), c.taken) << c.path;

    ASSERT_TRUE(offer_opened_photo(files.path() / "photo.png"));
    EXPECT_FALSE(offer_opened_photo(files.path() / "notes.png"));
    testing::RunningFrame running(register_opened_photo_routes);
    EXPECT_TRUE(take(running)->body == photo);
}

TEST_F(OpenedPhotoTest, TheFirstImageArgumentIsThePhotoOptionsAndTheirValuesAreNot) {
    const fs::path photo = file("photo.png", png_of(200, 200));
    const fs::path second = file("second.jpg", png_of(200, 200));
    const fs::path notes = file("notes.txt", "call back on Monday");
    const fs::path dashed = file("-dashed.png", png_of(200, 200));
    const fs::path here = fs::current_path();
    fs::current_path(files.path());
    const struct {
        std::vector<std::string> args;
        std::optional<fs::path> photo;
    } cases[] = {
        {{}, std::nullopt},
        {{photo.string(), second.string()}, photo},
        {{notes.string(), (files.path() / "gone.png").string(), second.string()}, second},
        {{"--health-file", photo.string(), "--rollback-notice", second.string()}, second},
        {{"--post-update", "run-1", "--expected-version", "3.17"}, std::nullopt},
        {{"photo.png"}, photo},
        {{"-dashed.png"}, std::nullopt},
        {{"--", "-dashed.png", "photo.png"}, dashed},
        {{"--unknown", notes.string()}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        EXPECT_EQ(first_opened_photo_argument(c.args), c.photo) << joined;
    }
    fs::current_path(here);
}

}  // namespace
}  // namespace fotaro
