#include "printing/print_job.h"

#include "core/errors.h"
#include "core/png_writer.h"
#include "support/private_cupsd.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>

namespace fotaro::printing {

// sRGB primaries with a linear tone curve (print_color_test.cpp).
void write_linear_srgb_profile(const std::filesystem::path& file);

namespace {

std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string text;
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
    return text;
}

}  // namespace

// The PDF's first page rendered at 300 dpi as poppler draws it; an empty image when it cannot be.
vips::VImage rendered_first_page(const std::filesystem::path& pdf) {
    testing::TempDir dir;
    command_output("pdftoppm -r 300 -f 1 -l 1 -png '" + pdf.string() + "' '" + (dir / "page").string() + "'");
    std::filesystem::path png;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) png = entry.path();
    return png.empty() ? vips::VImage() : vips::VImage::new_from_file(png.c_str()).copy_memory();
}

namespace {

namespace fs = std::filesystem;
constexpr double MM_PER_PT = 25.4 / 72;

std::string solid_png(int width, int height, std::optional<double> dpi, unsigned char r = 40, unsigned char g = 40,
                      unsigned char b = 40) {
    std::vector<unsigned char> pixels(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) pixels[i] = r, pixels[i + 1] = g, pixels[i + 2] = b;
    std::optional<Resolution> stored;
    if (dpi) stored = Resolution{*dpi, *dpi};
    return encode_png({pixels.data(), width, height, 3}, stored);
}

// What came out of the printer: pages, the first page's size and the box of
// its non-white pixels rendered at 300 dpi, all in millimetres.
struct Printed {
    int pages = 0;
    double page_w_pt = 0, page_h_pt = 0;
    double box_w_mm = 0, box_h_mm = 0;
    double left_mm = 0, right_mm = 0, top_mm = 0, bottom_mm = 0;  // margins around the box
    std::vector<double> centre_pixel;
};

Printed measure(const fs::path& pdf) {
    Printed p;
    const std::string info = command_output("pdfinfo '" + pdf.string() + "'");
    std::smatch m;
    if (std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) p.pages = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)")))
        p.page_w_pt = std::stod(m[1]), p.page_h_pt = std::stod(m[2]);
    const vips::VImage page = rendered_first_page(pdf);
    if (!page.get_image()) return p;
    const vips::VImage grey = page.colourspace(VIPS_INTERPRETATION_B_W).extract_band(0);
    int top = 0, width = 0, height = 0;
    const int left =
        grey.find_trim(&top, &width, &height,
                       vips::VImage::option()->set("background", std::vector<double>{255})->set("threshold", 20.0));
    const double mm_per_px = 25.4 / 300;
    p.box_w_mm = width * mm_per_px;
    p.box_h_mm = height * mm_per_px;
    p.left_mm = left * mm_per_px;
    p.top_mm = top * mm_per_px;
    p.right_mm = (page.width() - left - width) * mm_per_px;
    p.bottom_mm = (page.height() - top - height) * mm_per_px;
    if (width > 0) p.centre_pixel = page.getpoint(left + width / 2, top + height / 2);
    return p;
}

class PrintJob : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }
    void SetUp() override {
        if (!testing::PrivateCupsd::shared().unavailable().empty())
            GTEST_SKIP() << testing::PrivateCupsd::shared().unavailable();
    }
    void TearDown() override {
        for (const fs::path& pdf : printed_) fs::remove(pdf);
    }

    Printed print(const std::string& image, nlohmann::json settings) {
        settings["printer"] = "FotaroPDF";
        const int job = print_image(image, settings).job_id;
        EXPECT_GT(job, 0);
        const fs::path pdf = testing::PrivateCupsd::shared().job_pdf(job);
        EXPECT_FALSE(pdf.empty()) << "no PDF for job " << job;
        if (pdf.empty()) return {};
        printed_.push_back(pdf);
        return measure(pdf);
    }

    std::vector<fs::path> printed_;
};

// The printed box of an image centred on a page; page and box compared either way round.
void expect_centred_box(const Printed& p, double page_short_pt, double page_long_pt, double box_w_mm, double box_h_mm) {
    EXPECT_NEAR(std::min(p.page_w_pt, p.page_h_pt), page_short_pt, 0.5 / MM_PER_PT);
    EXPECT_NEAR(std::max(p.page_w_pt, p.page_h_pt), page_long_pt, 0.5 / MM_PER_PT);
    EXPECT_NEAR(std::min(p.box_w_mm, p.box_h_mm), std::min(box_w_mm, box_h_mm), 0.5);
    EXPECT_NEAR(std::max(p.box_w_mm, p.box_h_mm), std::max(box_w_mm, box_h_mm), 0.5);
    EXPECT_NEAR(p.left_mm, p.right_mm, 0.5);
    EXPECT_NEAR(p.top_mm, p.bottom_mm, 0.5);
}

TEST_F(PrintJob, SheetFillsSixInchPaperAtTrueSize) {
    const Printed p = print(solid_png(1795, 1205, 300), {{"paper_size", "6寸"}});
    EXPECT_EQ(p.pages, 1);
    expect_centred_box(p, 289, 430, 152, 102);
}

TEST_F(PrintJob, PhotoPrintsAtItsStoredResolutionCentred) {
    const struct {
        std::optional<double> dpi;
        const char* orientation;
        double w_mm, h_mm;
    } cases[] = {
        {300, "auto", 25.0, 35.0},      {300, "portrait", 25.0, 35.0},
        {300, "landscape", 25.0, 35.0}, {std::nullopt, "landscape", 25.0, 35.0},
        {150, "auto", 50.0, 70.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Printed p = print(solid_png(295, 413, c.dpi), {{"orientation", c.orientation}});
        expect_centred_box(p, 289, 430, c.w_mm, c.h_mm);
    }
}

TEST_F(PrintJob, OnePagePerCopyWithinOneTo99) {
    for (const auto& [copies, pages] : {std::pair(3, 3), std::pair(0, 1), std::pair(150, 99)})
        EXPECT_EQ(print(solid_png(300, 300, 300), {{"copies", copies}}).pages, pages) << copies;
}

TEST_F(PrintJob, PaperSizesOfTheTable) {
    expect_centred_box(print(solid_png(600, 600, 300), {{"paper_size", "A4"}}), 595, 842, 50.8, 50.8);
    expect_centred_box(print(solid_png(600, 600, 300),
                             {{"paper_size", "自定义"}, {"paper_width_mm", 152.4}, {"paper_height_mm", 101.6}}),
                       288, 432, 50.8, 50.8);
}

// Custom sizes the driver has no page size for print on a page of exactly
// that size, not on the nearest or largest of the driver's own sizes.
TEST_F(PrintJob, CustomPaperPrintsOnAPageOfItsOwnSize) {
    const std::pair<double, double> sizes[] = {{100, 100}, {90, 130}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const Printed p =
            print(solid_png(300, 300, 300), {{"paper_size", "自定义"}, {"paper_width_mm", w}, {"paper_height_mm", h}});
        expect_centred_box(p, w / MM_PER_PT, h / MM_PER_PT, 25.4, 25.4);
    }
    // The same through a recorded profile naming the custom media.
    const nlohmann::json profile = {{"cups_options", {{"media", "Custom.100x100mm"}}}};
    expect_centred_box(print(solid_png(300, 300, 300), {{"driver_profile", profile}}), 100 / MM_PER_PT, 100 / MM_PER_PT,
                       25.4, 25.4);
}

TEST_F(PrintJob, GreyOutputIgnoresTheIccProfile) {
    testing::TempDir dir;
    const Printed p =
        print(solid_png(600, 600, 300, 255, 0, 0),
              {{"color", false}, {"icc_profile", {{"name", "x.icc"}, {"path", (dir / "x.icc").string()}}}});
    ASSERT_EQ(p.centre_pixel.size(), 3u);
    for (double v : p.centre_pixel) EXPECT_NEAR(v, 76, 3);
}

TEST_F(PrintJob, LinearProfileDarkensMidGrey) {
    testing::TempDir dir;
    write_linear_srgb_profile(dir / "linear.icc");
    const Printed p = print(solid_png(600, 600, 300, 128, 128, 128),
                            {{"icc_profile", {{"name", "linear.icc"}, {"path", (dir / "linear.icc").string()}}}});
    ASSERT_EQ(p.centre_pixel.size(), 3u);
    for (double v : p.centre_pixel) EXPECT_NEAR(v, 55, 3);
}

TEST_F(PrintJob, RefusedSettingsSendNothing) {
    const std::string image = solid_png(300, 300, 300);
    const struct {
        nlohmann::json settings;
        const char* message;
    } cases[] = {
        {{{"printer", "NoSuchPrinter"}}, "所选打印机不存在或当前不可用"},
        {{{"printer", "  "}}, "所选打印机不存在或当前不可用"},
        {{{"printer", "FotaroPDF"}, {"orientation", "sideways"}}, "打印方向设置无效"},
        {{{"printer", "FotaroPDF"}, {"paper_size", "B5"}}, "打印纸张设置无效"},
    };
    for (const auto& c : cases) {
        try {
            print_image(image, c.settings);
            ADD_FAILURE() << c.settings;
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST_F(PrintJob, ProfileOfAnotherDriverIsRefusedBeforeSending) {
    const std::string image = solid_png(300, 300, 300);
    const nlohmann::json profile = {{"DriverVersion", "Generic CUPS-PDF Printer (w/ options) 1.1"},
                                    {"cups_options", {{"media", "A4"}}},
                                    {"printer_name", "FotaroPDF"}};
    // The paper of the settings is ignored with a profile: the page is the profile's A4.
    const Printed a4 = print(image, {{"paper_size", "6寸"}, {"driver_profile", profile}});
    expect_centred_box(a4, 595, 842, 25.4, 25.4);

    auto& cupsd = testing::PrivateCupsd::shared();
    ASSERT_TRUE(cupsd.use_ppd("/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd"));
    const std::string jobs_before = command_output("lpstat -W all -o FotaroPDF | wc -l");
    try {
        print_image(image, {{"printer", "FotaroPDF"}, {"driver_profile", profile}});
        ADD_FAILURE() << "printed with a profile of another driver";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "保存的打印机驱动版本不匹配，请重新打开打印机首选项保存一次");
    }
    EXPECT_EQ(command_output("lpstat -W all -o FotaroPDF | wc -l"), jobs_before);
    ASSERT_TRUE(cupsd.use_ppd("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"));
}

// Job options of a recorded profile that would shrink or enlarge the page
// (several pages a sheet, fit to the paper) give way to true size.
TEST_F(PrintJob, ProfileCannotScaleThePrint) {
    const nlohmann::json profile = {{"DriverVersion", "Generic CUPS-PDF Printer (w/ options) 1.1"},
                                    {"cups_options", {{"media", "A4"}, {"number-up", "2"}, {"fit-to-page", "true"}}},
                                    {"printer_name", "FotaroPDF"}};
    const Printed p = print(solid_png(300, 300, 300), {{"driver_profile", profile}});
    EXPECT_EQ(p.pages, 1);
    expect_centred_box(p, 595, 842, 25.4, 25.4);
}

// A queue whose driver forbids PDF 1.3 at 600 dpi (resolved by falling back to
// 300 dpi) and PDF 1.4 at 1200 dpi (no resolution).
TEST_F(PrintJob, DriverConstraintsRefuseOrReportChangedSettings) {
    testing::TempDir dir;
    auto& cupsd = testing::PrivateCupsd::shared();
    ASSERT_TRUE(cupsd.use_constrained_ppd(dir.path()));
    const struct {
        const char* pdf_version;
        const char* resolution;
        const char* message;
    } cases[] = {
        {"1.3", "600dpi", "打印机驱动修改了保存的纸张类型或打印质量，请重新打开打印机首选项保存一次"},
        {"1.4", "1200dpi", "打印机驱动校验失败，已取消本次打印"},
    };
    for (const auto& c : cases) {
        const nlohmann::json profile = {
            {"cups_options", {{"media", "A4"}, {"PDFVer", c.pdf_version}, {"Resolution", c.resolution}}}};
        try {
            print_image(solid_png(300, 300, 300), {{"printer", "FotaroPDF"}, {"driver_profile", profile}});
            ADD_FAILURE() << "printed despite the constraint " << c.resolution;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    ASSERT_TRUE(cupsd.use_ppd("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"));
}

}  // namespace
}  // namespace fotaro::printing
