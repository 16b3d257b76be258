#include "output/clipboard_image.h"

#include "core/atomic_file.h"
#include "core/image_check.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "output/output_routes.h"
#include "platform/clipboard.h"
#include "support/phone_photos.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

namespace fotaro::output {
namespace {

namespace fs = std::filesystem;

// Hands out a fixed offer, or fails as an unreachable clipboard does.
class FixedClipboard final : public platform::ClipboardReader {
public:
    platform::ClipboardOffer offer;
    bool unavailable = false;
    platform::ClipboardOffer read() override {
        if (unavailable) throw platform::ClipboardUnavailable("the clipboard owner did not answer in time");
        return offer;
    }
};

class ClipboardImage : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_output_tests"), 0); }
    void TearDown() override {
        platform::install_clipboard_reader(nullptr);
        RouteTest::TearDown();
    }
    std::string log() const { return read_file_bytes(storage_paths().log_file); }

    FixedClipboard clipboard;
    testing::TempDir files;
    testing::RunningFrame frame{register_output_routes};
};

TEST_F(ClipboardImage, UnreadableClipboardIsNoImageAndAWarning) {
    for (bool installed : {false, true}) {
        clipboard.unavailable = true;
        platform::install_clipboard_reader(installed ? &clipboard : nullptr);
        auto answer = frame.client().Get("/api/clipboard-image");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(testing::body_of(answer), json({{"error", "剪贴板里没有图片"}}));
    }
    EXPECT_NE(log().find("WARNING - Failed to read the clipboard: no clipboard"), std::string::npos) << log();
    EXPECT_NE(log().find("WARNING - Failed to read the clipboard: the clipboard owner did not answer in time"),
              std::string::npos)
        << log();
}

TEST_F(ClipboardImage, GreyWithAlphaBecomesRgbaAndFilesAreTriedInOrder) {
    platform::install_clipboard_reader(&clipboard);
    std::vector<unsigned char> grey_alpha(130 * 130 * 2, 200);
    clipboard.offer.png = encode_png({grey_alpha.data(), 130, 130, 2});
    std::optional<std::string> png = read_clipboard_image_bytes();
    ASSERT_TRUE(png);
    vips::VImage image = vips::VImage::new_from_buffer(*png, "").copy_memory();
    EXPECT_EQ(image.bands(), 4);
    EXPECT_EQ(image.getpoint(5, 5), std::vector<double>({200, 200, 200, 200}));

    // Larger than 40 million pixels, then no image, then a grey one.
    vips::VImage::black(8000, 5001).write_to_file((files / "huge.png").c_str());
    write_file_atomic(files / "notes.png", "not an image");
    std::vector<unsigned char> grey(130 * 131, 90);
    write_file_atomic(files / "grey.png", encode_png({grey.data(), 130, 131, 1}));
    clipboard.offer = {"",
                       {(files / "missing.png").string(), (files / "huge.png").string(), (files / "notes.png").string(),
                        files.path().string(), (files / "grey.png").string()}};
    png = read_clipboard_image_bytes();
    ASSERT_TRUE(png);
    image = vips::VImage::new_from_buffer(*png, "").copy_memory();
    EXPECT_EQ(image.width(), 130);
    EXPECT_EQ(image.height(), 131);
    EXPECT_EQ(image.bands(), 3);
    EXPECT_EQ(image.getpoint(5, 5), std::vector<double>({90, 90, 90}));

    clipboard.offer = {"", {(files / "huge.png").string()}};
    EXPECT_FALSE(read_clipboard_image_bytes());
}

// Files from a phone or scanner are taken in like uploads: upright, and within
// the upload limits.
TEST_F(ClipboardImage, PhoneFormatFilesComeOutUpright) {
    platform::install_clipboard_reader(&clipboard);
    vips::VImage sideways = testing::plain_image(200, 150).copy();
    sideways.set(VIPS_META_ORIENTATION, 6);
    const std::string tiff = testing::encode_as(sideways, testing::PhoneFormat::tiff);
    write_file_atomic(files / "scan.png", tiff);
    write_file_atomic(files / "big.tif", tiff + std::string(MAX_UPLOAD_BYTES, '\0'));
    const std::string heic = testing::encode_as(testing::plain_image(140, 130), testing::PhoneFormat::heic);
    write_file_atomic(files / "phone.heic", heic);
    struct Case {
        std::string file;
        std::pair<int, int> size;
    } cases[] = {{"scan.png", {150, 200}}, {"phone.heic", {140, 130}}};
    for (const Case& c : cases) {
        clipboard.offer = {"", {(files / "big.tif").string(), (files / c.file).string()}};
        const std::optional<std::string> png = read_clipboard_image_bytes();
        ASSERT_TRUE(png) << c.file;
        const vips::VImage image = vips::VImage::new_from_buffer(*png, "").copy_memory();
        EXPECT_EQ(std::pair(image.width(), image.height()), c.size) << c.file;
        EXPECT_EQ(image.bands(), 3);
    }
}

}  // namespace
}  // namespace fotaro::output
