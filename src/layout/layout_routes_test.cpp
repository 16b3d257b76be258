#include "layout/layout_routes.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/document_sizes.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "layout/layout_sheet.h"
#include "support/phone_photos.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <vector>

namespace fotaro::layout {

namespace {

namespace fs = std::filesystem;

class LayoutRoutes : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }

    static std::string photo_b64() {
        static const std::string text = [] {
            std::vector<unsigned char> pixels(295 * 413 * 3, 120);
            return base64_encode(encode_png({pixels.data(), 295, 413, 3}));
        }();
        return text;
    }

    httplib::Result post(const std::string& path, const json& body) {
        return frame.client().Post(path, body.dump(), "application/json");
    }

    static std::size_t files_in(const fs::path& dir) {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }

    testing::RunningFrame frame{[](HttpFrame& frame) { register_layout_routes(frame); }};
};

TEST_F(LayoutRoutes, PreviewWithOnlyThePhotoUsesTheDefaults) {
    const auto result = post("/api/layout/preview", {{"image_b64", photo_b64()}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const json body = testing::body_of(result);
    EXPECT_EQ(body["rows"], 3);
    EXPECT_EQ(body["cols"], 4);
    EXPECT_EQ(body["total"], 12);
    EXPECT_EQ(body["orientation"], "landscape");
    EXPECT_EQ(body["paper_width_mm"], 152.0);
    EXPECT_EQ(body["paper_height_mm"], 102.0);
    const std::string png = *base64_decode(body["preview_b64"].get<std::string>());
    const vips::VImage sheet = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    EXPECT_EQ(std::pair(sheet.width(), sheet.height()), std::pair(1795, 1205));
    EXPECT_EQ(sheet.getpoint(24 + (1747 - 4 * 413) / 2, 3), (std::vector<double>{209, 213, 219}));  // "#D1D5DB"
    EXPECT_EQ(files_in(storage_paths().upload_dir), 0u);
}

// HEIC, AVIF and TIFF photos are taken in as JPEG and laid out like any other.
TEST_F(LayoutRoutes, PhotosFromPhonesReachTheSheet) {
    const vips::VImage red = testing::plain_image(295, 413, {200, 30, 30});
    for (testing::PhoneFormat format :
         {testing::PhoneFormat::heic, testing::PhoneFormat::avif, testing::PhoneFormat::tiff}) {
        SCOPED_TRACE(testing::name_of(format));
        const auto result =
            post("/api/layout/preview", {{"image_b64", base64_encode(testing::encode_as(red, format))}, {"count", 1}});
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        const json body = testing::body_of(result);
        EXPECT_EQ(body["total"], 1);
        const std::string png = *base64_decode(body["preview_b64"].get<std::string>());
        const vips::VImage sheet = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
        // Some part of the sheet shows the photo's red.
        const vips::VImage reddish = (sheet[0] > 170) & (sheet[1] < 60) & (sheet[2] < 60);
        EXPECT_GT(reddish.avg(), 255 * 0.01);
    }
    EXPECT_EQ(files_in(storage_paths().upload_dir), 0u);
}

TEST_F(LayoutRoutes, RefusalsKeepTheirMessagesAndLeaveNoUpload) {
    const std::string photo = photo_b64();
    struct Case {
        json body;
        const char* message;
    } cases[] = {
        {{{"image_b64", photo}, {"orientation", "mixed"}, {"count", 4}}, "混排请分别设置 1 寸和 2 寸数量"},
        {{{"image_b64", photo}, {"orientation", "mixed"}, {"one_inch_count", 4}}, "混排需分别设置 1 寸和 2 寸数量"},
        {{{"image_b64", photo}, {"rows", 2.5}}, "行数必须是整数"},
        {{{"image_b64", photo}, {"cols", 21}}, "列数必须在 1 到 20 之间"},
        {{{"image_b64", photo}, {"guide_style", "dotted"}}, "裁切线样式无效"},
        {{{"image_b64", photo}, {"orientation", "diagonal"}}, "排版方向无效"},
        {{{"image_b64", photo}, {"paper_width_mm", "abc"}}, "纸张宽度必须是数字"},
        {{{"image_b64", photo}, {"dpi", "3x"}}, "DPI 必须是整数"},
        {{{"image_b64", photo}, {"gap_mm", nullptr}}, "照片间距必须是数字"},
        {{{"image_b64", photo}, {"dpi", 700}}, "DPI 必须在 72 到 600 之间"},
        {{{"image_b64", photo}, {"photo_w_mm", 30}}, "必须同时提供照片宽度和高度"},
        {{{"image_b64", photo}, {"count", 7}}, "无法按指定尺寸放入纸张，请减少拼版数量、调整纸张或照片尺寸"},
        {{{"image_b64", photo}, {"guide_color", "#12"}}, "裁切线颜色无效"},
        {{{"image_b64", ""}}, "请提供照片"},
        {json::object(), "请提供照片"},
        {{{"image_b64", "!!!!"}}, "排版图片编码无效"},
    };
    for (const char* route : {"/api/layout/preview", "/api/layout/print"}) {
        for (const auto& c : cases) {
            const auto result = post(route, c.body);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 400) << route << " " << c.message;
            EXPECT_EQ(testing::body_of(result)["error"], c.message) << route;
        }
        EXPECT_EQ(files_in(storage_paths().upload_dir), 0u);
        EXPECT_EQ(files_in(storage_paths().results_dir), 0u);
    }
    // Not a JSON object at all: an empty request.
    const auto result = frame.client().Post("/api/layout/preview", "[1,", "application/json");
    EXPECT_EQ(testing::body_of(result)["error"], "请提供照片");
    // A fractional count is cut; guides false skips the colour check.
    const auto cut =
        post("/api/layout/preview", {{"image_b64", photo}, {"count", 2.5}, {"guides", 0}, {"guide_color", "nonsense"}});
    ASSERT_EQ(cut->status, 200) << cut->body;
    EXPECT_EQ(testing::body_of(cut)["total"], 2);
}

TEST_F(LayoutRoutes, PrintWritesTheLayoutFileWithItsResolution) {
    for (const auto& [format, extension] : {std::pair{"jpeg", ".jpg"}, {" PNG", ".png"}, {"webp", ".png"}}) {
        const auto result = post("/api/layout/print", {{"image_b64", photo_b64()}, {"format", format}});
        ASSERT_EQ(result->status, 200) << result->body;
        const json body = testing::body_of(result);
        const std::string name = body["filename"];
        EXPECT_TRUE(std::regex_match(name, std::regex("photo_layout_[0-9a-f]{32}\\" + std::string(extension)))) << name;
        EXPECT_EQ(body["download_url"], "/api/download/" + name);
        EXPECT_EQ(std::tuple(body["rows"], body["cols"], body["total"]), std::tuple(3, 4, 12));
        const fs::path file = storage_paths().results_dir / name;
        const std::string bytes = read_file_bytes(file);
        const auto dpi = read_stored_resolution(bytes);
        ASSERT_TRUE(dpi) << name;
        if (std::string(extension) == ".png") {
            EXPECT_NE(bytes.find(std::string("pHYs\x00\x00\x2e\x23\x00\x00\x2e\x23\x01", 13)), std::string::npos);
        } else {
            EXPECT_EQ(dpi->x, 300);
        }
    }
    EXPECT_EQ(files_in(storage_paths().upload_dir), 0u);
}

TEST_F(LayoutRoutes, PillowReadsTheJpegLayoutAt300Dpi) {
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil is missing";
    const auto result = post("/api/layout/print", {{"image_b64", photo_b64()}, {"format", "jpg"}});
    ASSERT_EQ(result->status, 200) << result->body;
    const fs::path file = storage_paths().results_dir / testing::body_of(result)["filename"].get<std::string>();
    const std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "print(im.format, im.size, im.info.get('dpi'), im.info.get('jfif_unit'))\" " +
        file.string();
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[200] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(read);
    EXPECT_STREQ(line, "JPEG (1795, 1205) (300, 300) 1\n");
}

TEST_F(LayoutRoutes, PhotoSizesAreServedFromTheDocumentTable) {
    const auto result = frame.client().Get("/api/layout/photo-sizes");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const json sizes = testing::body_of(result)["sizes"];
    EXPECT_EQ(sizes, document_sizes_json());
    EXPECT_EQ(sizes[0]["name"], "身份证");
}

TEST_F(LayoutRoutes, Backgrounds) {
    const auto plain = post("/api/bg/generate", json::object());
    ASSERT_EQ(plain->status, 200) << plain->body;
    const json body = testing::body_of(plain);
    EXPECT_EQ(body["mime"], "image/png");
    const std::string png = *base64_decode(body["image_b64"].get<std::string>());
    const vips::VImage image = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    EXPECT_EQ(std::tuple(image.width(), image.height(), image.bands()), std::tuple(413, 531, 3));
    EXPECT_EQ(image.getpoint(400, 500), (std::vector<double>{255, 255, 255}));

    struct Case {
        json body;
        int status;
        const char* message;  // nullptr: not compared
    } cases[] = {
        {{{"width", 4096}, {"height", 4096}}, 400, "背景图片不能超过 1600 万像素"},
        {{{"width", 4000}, {"height", 4000}}, 200, nullptr},
        {{{"width", 15}}, 400, "背景宽高必须在 16 到 4096 像素之间"},
        {{{"height", 4097}}, 400, "背景宽高必须在 16 到 4096 像素之间"},
        {{{"bg_mode", "Center"}}, 400, "背景模式无效"},
        {{{"bg_mode", 3}}, 400, "背景模式无效"},
        {{{"width", "abc"}}, 500, nullptr},
        {{{"color1", "#FFFFFF80"}}, 500, nullptr},
        {{{"bg_mode", "渐变"}, {"color1", "#000"}, {"width", "64"}}, 200, nullptr},
    };
    for (const auto& c : cases) {
        const auto result = post("/api/bg/generate", c.body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.body;
        if (c.message) {
            EXPECT_EQ(testing::body_of(result)["error"], c.message) << c.body;
        }
        if (c.status == 500) {
            EXPECT_FALSE(testing::body_of(result)["error"].get<std::string>().empty());
        }
    }
}

}  // namespace
}  // namespace fotaro::layout
