#include "output/export_options.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/image_resolution.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <regex>

namespace fotaro::output {
namespace {

using nlohmann::json;

// An ID-style portrait photo (tests/fixtures/README.md), 576 × 592 without a stored resolution.
const std::string& portrait() {
    static const std::string bytes =
        read_file_bytes(std::filesystem::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "portrait.png");
    return bytes;
}

class ExportOptionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_output_tests"), 0); }

    static std::string exported(const json& body) {
        const std::string format = body.value("format", "png") == "jpg" ? "jpg" : "png";
        return export_image_bytes(portrait(), format, read_export_options(body));
    }
    static vips::VImage image_of(const std::string& bytes) { return vips::VImage::new_from_buffer(bytes, ""); }
};

// A size limit is met closely, by quality alone while the quality range allows
// it, by fewer pixels when even the lowest quality is too large.
TEST_F(ExportOptionsTest, JpegMeetsItsSizeLimitClosely) {
    ASSERT_GT(exported({{"format", "jpg"}}).size(), 30u * 1024);  // the limit really has to work
    const struct {
        json options;
        int width, height;  // expected pixels, 0: fewer than the photo's
    } cases[] = {
        {{{"max_kb", 30}}, 576, 592},
        {{{"max_kb", 15}, {"width_px", 358}, {"height_px", 441}}, 358, 441},
        {{{"max_kb", 5}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.dump());
        const std::string jpeg = exported({{"format", "jpg"}, {"export", c.options}});
        const double limit = c.options["max_kb"].get<int>() * 1024.0;
        EXPECT_LE(jpeg.size(), limit);
        EXPECT_GE(jpeg.size(), limit * 0.95);
        const vips::VImage image = image_of(jpeg);
        if (c.width) {
            EXPECT_EQ(image.width(), c.width);
            EXPECT_EQ(image.height(), c.height);
        } else {
            EXPECT_LT(image.width(), 576);
            EXPECT_NEAR(double(image.width()) / image.height(), 576.0 / 592, 0.01);
        }
    }
}

TEST_F(ExportOptionsTest, ALimitThatCannotBeMetSaysWhy) {
    try {
        exported({{"format", "jpg"}, {"export", {{"max_kb", 5}, {"width_px", 2000}, {"height_px", 2000}}}});
        ADD_FAILURE() << "a 2000 × 2000 JPEG under 5 KB";
    } catch (const InvalidValue& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("在 2000×2000 像素下最低质量也有 ")) << error.what();
        EXPECT_TRUE(std::string(error.what()).ends_with("无法压缩到 5 KB 以内，请放宽大小限制或减小像素尺寸"));
    }
}

// The chosen resolution is in the file, read back from the JFIF density and
// the pHYs chunk, and the pixels have exactly the size asked for.
TEST_F(ExportOptionsTest, DpiAndPixelSizeAreRecorded) {
    const struct {
        const char* format;
        int dpi;
        int width, height;
    } cases[] = {{"jpg", 350, 358, 441}, {"png", 254, 600, 600}, {"jpg", 300, 144, 192}, {"png", 600, 480, 640}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.dpi));
        const std::string bytes = exported(
            {{"format", c.format}, {"export", {{"dpi", c.dpi}, {"width_px", c.width}, {"height_px", c.height}}}});
        const auto stored = read_stored_resolution(bytes);
        ASSERT_TRUE(stored);
        EXPECT_NEAR(stored->x, c.dpi, 0.5);
        EXPECT_NEAR(stored->y, c.dpi, 0.5);
        const vips::VImage image = image_of(bytes);
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
        EXPECT_EQ(bytes.substr(1, 3) == "PNG", std::string(c.format) == "png");
        if (std::string(c.format) == "jpg") {  // the EXIF resolution says the same
            EXPECT_TRUE(std::string(image.get_string("exif-ifd0-XResolution"))
                            .starts_with(std::to_string(c.dpi * 100) + "/100"))
                << image.get_string("exif-ifd0-XResolution");
            EXPECT_TRUE(std::string(image.get_string("exif-ifd0-ResolutionUnit")).starts_with("2 (Inch"))
                << image.get_string("exif-ifd0-ResolutionUnit");
        }
    }
}

// A sheet as PDF: one page exactly the image's size at the chosen resolution.
TEST_F(ExportOptionsTest, PdfPageIsTheImageAtTrueSize) {
    for (const auto& [dpi, page_pt] : {std::pair(300, "138.24 142.08"), std::pair(254, "163.2756 167.811")}) {
        const std::string pdf =
            export_image_bytes(portrait(), "png", read_export_options({{"format", "pdf"}, {"export", {{"dpi", dpi}}}}));
        ASSERT_TRUE(pdf.starts_with("%PDF-"));
        std::smatch box;
        ASSERT_TRUE(std::regex_search(pdf, box, std::regex(R"(/MediaBox \[ 0 0 ([\d.]+) ([\d.]+) \])")));
        const std::string expected = page_pt;
        const double w = std::stod(expected), h = std::stod(expected.substr(expected.find(' ') + 1));
        EXPECT_NEAR(std::stod(box[1]), w, 0.01) << dpi;  // 576 px / dpi × 72
        EXPECT_NEAR(std::stod(box[2]), h, 0.01) << dpi;
    }
    EXPECT_EQ(export_extension("png", read_export_options({{"format", "pdf"}})), ".pdf");
}

TEST_F(ExportOptionsTest, RefusedOptionsCarryTheirMessages) {
    const struct {
        json body;
        const char* message;
    } cases[] = {
        {{{"format", "png"}, {"export", {{"max_kb", 30}}}}, "文件大小限制只适用于 JPEG 格式，请选择 JPG"},
        {{{"format", "pdf"}, {"export", {{"max_kb", 30}}}}, "文件大小限制只适用于 JPEG 格式，请选择 JPG"},
        {{{"format", "jpg"}, {"export", {{"max_kb", 2}}}}, "文件大小限制必须是 5 到 20480 之间的整数 KB"},
        {{{"format", "jpg"}, {"export", {{"dpi", 50}}}}, "分辨率必须是 72 到 1200 之间的整数 DPI"},
        {{{"format", "jpg"}, {"export", {{"dpi", "300.5"}}}}, "分辨率必须是 72 到 1200 之间的整数 DPI"},
        {{{"format", "jpg"}, {"export", {{"width_px", 358}}}}, "请同时填写像素宽度和高度"},
        {{{"format", "jpg"}, {"export", {{"width_px", 358}, {"height_px", true}}}},
         "像素尺寸必须是 16 到 10000 之间的整数"},
    };
    for (const auto& c : cases) {
        try {
            read_export_options(c.body);
            ADD_FAILURE() << c.body;
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), c.message) << c.body;
        }
    }
    EXPECT_FALSE(read_export_options({{"format", "jpg"}}));
    EXPECT_EQ(read_export_options({{"format", "jpg"}, {"export", {{"dpi", "350"}, {"max_kb", ""}}}})->dpi, 350);
}

}  // namespace
}  // namespace fotaro::output
