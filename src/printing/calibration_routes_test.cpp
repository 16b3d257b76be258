#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "printing/print_calibration.h"
#include "printing/print_routes.h"
#include "support/private_cupsd.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>

namespace fotaro::printing {

// The PDF's first page rendered at 300 dpi (print_job_test.cpp).
vips::VImage rendered_first_page(const std::filesystem::path& pdf);

namespace {

namespace fs = std::filesystem;
constexpr double PX_PER_MM = 300 / 25.4;

// The centres of the dark runs met along a line of the page, in millimetres.
std::vector<double> dark_runs(const vips::VImage& grey, bool along_row, double at_mm) {
    const int fixed = int(std::lround(at_mm * PX_PER_MM));
    const int length = along_row ? grey.width() : grey.height();
    const vips::VImage line = along_row ? grey.crop(0, fixed, length, 1) : grey.crop(fixed, 0, 1, length);
    std::size_t size = 0;
    auto* memory = static_cast<unsigned char*>(line.write_to_memory(&size));
    std::vector<double> centres;
    for (int i = 0; i < length;) {
        if (memory[i] >= 128) {
            ++i;
            continue;
        }
        const int start = i;
        while (i < length && memory[i] < 128) ++i;
        centres.push_back((start + i - 1) / 2.0 / PX_PER_MM);
    }
    g_free(memory);
    return centres;
}

// Both rulers' lengths, from their first to their last centimetre tick (the
// only ticks 3.5 mm from the ruler's line), and the ticks counted.
struct Rulers {
    double horizontal_mm = 0, vertical_mm = 0;
    std::size_t horizontal_ticks = 0, vertical_ticks = 0;
};

Rulers measure_rulers(const fs::path& pdf) {
    const vips::VImage page = rendered_first_page(pdf);
    if (!page.get_image()) return {};
    const vips::VImage grey = page.colourspace(VIPS_INTERPRETATION_B_W).extract_band(0).cast(VIPS_FORMAT_UCHAR);
    const auto across = dark_runs(grey, true, 8 + 3.5);
    const auto down = dark_runs(grey, false, 8 + 3.5);
    Rulers r;
    r.horizontal_ticks = across.size();
    r.vertical_ticks = down.size();
    if (across.size() > 1) r.horizontal_mm = across.back() - across.front();
    if (down.size() > 1) r.vertical_mm = down.back() - down.front();
    return r;
}

// The box of the page's non-white pixels, in millimetres.
std::pair<double, double> printed_box_mm(const fs::path& pdf) {
    const vips::VImage page = rendered_first_page(pdf);
    if (!page.get_image()) return {};
    const vips::VImage grey = page.colourspace(VIPS_INTERPRETATION_B_W).extract_band(0);
    int top = 0, width = 0, height = 0;
    grey.find_trim(&top, &width, &height,
                   vips::VImage::option()->set("background", std::vector<double>{255})->set("threshold", 20.0));
    return {width / PX_PER_MM, height / PX_PER_MM};
}

class CalibrationRoutes : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }
    void SetUp() override {
        RouteTest::SetUp();
        if (!testing::PrivateCupsd::shared().unavailable().empty())
            GTEST_SKIP() << testing::PrivateCupsd::shared().unavailable();
    }
    void TearDown() override {
        for (const fs::path& pdf : printed_) fs::remove(pdf);
        RouteTest::TearDown();
    }

    json post(const std::string& path, const json& body, int status = 200) {
        auto result = frame.client().Post(path, body.dump(), "application/json");
        EXPECT_TRUE(result);
        if (!result) return nullptr;
        EXPECT_EQ(result->status, status) << path << " " << result->body;
        return testing::body_of(result);
    }
    fs::path job_pdf(const json& answer) {
        const fs::path pdf = testing::PrivateCupsd::shared().job_pdf(answer.value("job_id", 0));
        EXPECT_FALSE(pdf.empty()) << answer;
        if (!pdf.empty()) printed_.push_back(pdf);
        return pdf;
    }

    testing::RunningFrame frame{register_print_routes};
    std::vector<fs::path> printed_;
};

// The sheet as printed by the PDF printer and as the PDF file to save: the
// rulers measure their length within 0.3 mm, ticks every centimetre; 6寸 has
// room for 80 mm across, or 70 mm down in landscape. (The landscape sheet is
// measured as a file: the PDF printer turns landscape pages.)
TEST_F(CalibrationRoutes, SheetRulersMeasureTheirLength) {
    const struct {
        json request;
        double horizontal_mm, vertical_mm;
    } cases[] = {
        {{{"printer", "FotaroPDF"}, {"paper_size", "A4"}}, 100, 100},
        {{{"printer", "FotaroPDF"}, {"paper_size", "A4"}, {"format", "pdf"}}, 100, 100},
        {{{"printer", "FotaroPDF"}, {"paper_size", "6寸"}}, 80, 100},
        {{{"paper_size", "6寸"}, {"orientation", "landscape"}, {"format", "pdf"}}, 100, 70},
    };
    for (const auto& c : cases) {
        const json answer = post("/api/print/calibration", c.request);
        EXPECT_EQ(answer["ruler_horizontal_mm"], c.horizontal_mm) << c.request;
        EXPECT_EQ(answer["ruler_vertical_mm"], c.vertical_mm) << c.request;
        const fs::path pdf = c.request.contains("format")
                                 ? storage_paths().results_dir / answer["filename"].get<std::string>()
                                 : job_pdf(answer);
        const Rulers rulers = measure_rulers(pdf);
        EXPECT_NEAR(rulers.horizontal_mm, c.horizontal_mm, 0.3) << c.request;
        EXPECT_NEAR(rulers.vertical_mm, c.vertical_mm, 0.3) << c.request;
        EXPECT_EQ(rulers.horizontal_ticks, std::size_t(c.horizontal_mm / 10 + 1)) << c.request;
        EXPECT_EQ(rulers.vertical_ticks, std::size_t(c.vertical_mm / 10 + 1)) << c.request;
    }

    const json png = post("/api/print/calibration", {{"paper_size", "A5"}, {"format", "png"}});
    const std::string bytes = read_file_bytes(storage_paths().results_dir / png["filename"].get<std::string>());
    const vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    EXPECT_EQ(std::pair(image.width(), image.height()), std::pair(1748, 2480));
    EXPECT_EQ(png["download_url"], "/api/download/" + png["filename"].get<std::string>());
}

TEST_F(CalibrationRoutes, RefusedRequestsCarryTheirMessages) {
    const struct {
        const char* path;
        json request;
        const char* message;
    } cases[] = {
        {"/api/print/calibration", {{"paper_size", "A4"}}, "未指定打印机名称"},
        {"/api/print/calibration", {{"printer", "Nobody"}, {"paper_size", "A4"}}, "所选打印机不存在或当前不可用"},
        {"/api/print/calibration", {{"paper_size", "A4"}, {"format", "gif"}}, "校准页文件格式无效"},
        {"/api/print/calibration", {{"printer", "FotaroPDF"}, {"orientation", "auto"}}, "打印方向设置无效"},
        {"/api/print/calibration/apply",
         {{"printer", "FotaroPDF"},
          {"paper_size", "A4"},
          {"measured_horizontal_mm", 106},
          {"measured_vertical_mm", 100}},
         "测量值必须在标尺长度的 95%–105% 之间"},
        {"/api/print/calibration/apply",
         {{"printer", "FotaroPDF"},
          {"paper_size", "A4"},
          {"measured_horizontal_mm", "abc"},
          {"measured_vertical_mm", 100}},
         "请输入标尺的测量值（mm）"},
        {"/api/print/calibration/apply",
         {{"printer", "Nobody"}, {"paper_size", "A4"}, {"measured_horizontal_mm", 100}, {"measured_vertical_mm", 100}},
         "所选打印机不存在或当前不可用"},
        {"/api/print/calibration/reset", json::object(), "未指定打印机名称"},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.path, c.request, 400), (json{{"error", c.message}})) << c.request;
    EXPECT_EQ(post("/api/print/calibration/apply",
                   {{"printer", "FotaroPDF"},
                    {"paper_size", "A4"},
                    {"measured_horizontal_mm", 94},
                    {"measured_vertical_mm", 100}},
                   400)["error"],
              "测量值必须在标尺长度的 95%–105% 之间");
    EXPECT_FALSE(fs::exists(storage_paths().settings_dir / PRINT_CALIBRATION_FILE_NAME));
}

// After the rulers read 101 and 99 mm, a 25 × 35 mm photo prints 24.75 ×
// 35.35 mm (the printer's own stretch then makes it true), the answer names
// the correction; after the reset it prints at its own size again.
TEST_F(CalibrationRoutes, StoredCorrectionScalesLaterPrintsUntilReset) {
    const json apply = post("/api/print/calibration/apply", {{"printer", "FotaroPDF"},
                                                             {"paper_size", "A4"},
                                                             {"measured_horizontal_mm", 101.0},
                                                             {"measured_vertical_mm", 99.0}});
    EXPECT_EQ(apply["paper"], "A4");
    EXPECT_DOUBLE_EQ(apply["calibration"]["scale_x"].get<double>(), 100 / 101.0);
    const json listed = testing::body_of(frame.client().Get("/api/print/calibration"));
    EXPECT_EQ(listed["printers"]["FotaroPDF"]["A4"], apply["calibration"]);

    std::vector<unsigned char> pixels(250 * 350 * 3, 40);
    const json print = {{"image_b64", base64_encode(encode_png({pixels.data(), 250, 350, 3}, Resolution{254, 254}))},
                        {"config", {{"printer", "FotaroPDF"}, {"paper_size", "A4"}, {"orientation", "portrait"}}}};
    const json corrected = post("/api/print/quick", print);
    EXPECT_EQ(corrected["calibration"], (json{{"paper", "A4"}, {"scale_x", 100 / 101.0}, {"scale_y", 100 / 99.0}}));
    const auto [width, height] = printed_box_mm(job_pdf(corrected));
    EXPECT_NEAR(width, 24.75, 0.2);
    EXPECT_NEAR(height, 35.35, 0.2);

    json landscape = print;
    landscape["config"]["orientation"] = "landscape";
    const json turned = post("/api/print/quick", landscape);
    EXPECT_DOUBLE_EQ(turned["calibration"]["scale_x"].get<double>(), 100 / 99.0);
    job_pdf(turned);

    json other_paper = print;
    other_paper["config"]["paper_size"] = "A5";
    const json uncorrected = post("/api/print/quick", other_paper);
    EXPECT_FALSE(uncorrected.contains("calibration"));
    job_pdf(uncorrected);

    EXPECT_EQ(post("/api/print/calibration/reset", {{"printer", "FotaroPDF"}, {"paper_size", "A4"}}),
              (json{{"removed", true}, {"success", true}}));
    const json reset = post("/api/print/quick", print);
    EXPECT_FALSE(reset.contains("calibration"));
    const auto [true_width, true_height] = printed_box_mm(job_pdf(reset));
    EXPECT_NEAR(true_width, 25, 0.2);
    EXPECT_NEAR(true_height, 35, 0.2);
}

}  // namespace
}  // namespace fotaro::printing
