#include "printing/print_color.h"

#include "core/errors.h"
#include "printing/print_job.h"
#include "support/colour_photos.h"
#include "support/scoped_home.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace fotaro::printing {

// sRGB primaries and white point with a linear tone curve.
void write_linear_srgb_profile(const std::filesystem::path& file) {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    ASSERT_TRUE(cmsSaveProfileToFile(profile, file.c_str()));
    cmsCloseProfile(profile);
    cmsFreeToneCurve(linear);
}

// sRGB's white, green and blue, but a red primary nearer white: a printer that
// cannot reach sRGB's red. The tone curve is a table (gamma 2.2), which clips
// to the device's range as a printer does; a formula would extend beyond it.
void write_dull_red_profile(const std::filesystem::path& file) {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries{{0.50, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    std::vector<cmsUInt16Number> table(4096);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = cmsUInt16Number(std::lround(std::pow(i / 4095.0, 2.2) * 65535));
    cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, cmsUInt32Number(table.size()), table.data());
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    ASSERT_TRUE(cmsSaveProfileToFile(profile, file.c_str()));
    cmsCloseProfile(profile);
    cmsFreeToneCurve(curve);
}

namespace {

namespace fs = std::filesystem;

RgbImage solid(unsigned char r, unsigned char g, unsigned char b) {
    RgbImage image{2, 1, {r, g, b, r, g, b}};
    return image;
}

TEST(PrintColor, LinearProfileTurnsMidGreyInto55) {
    testing::TempDir dir;
    write_linear_srgb_profile(dir / "linear.icc");
    RgbImage image = solid(128, 128, 128);
    apply_icc_profile(image, "  " + (dir / "linear.icc").string() + " ");
    EXPECT_EQ(image.pixels, (std::vector<unsigned char>{55, 55, 55, 55, 55, 55}));
}

int saturation(const RgbImage& image) {
    const auto [low, high] = std::minmax({image.pixels[0], image.pixels[1], image.pixels[2]});
    return high - low;
}

// Proofed through a printer without sRGB's red, red turns duller; what both
// reach (grey, a pale green) stays; the gamut warning greys the red alone.
TEST(PrintColor, SoftProofShowsWhatThePrinterCannotReach) {
    testing::TempDir dir;
    write_dull_red_profile(dir / "dull-red.icc");
    const std::string profile = (dir / "dull-red.icc").string();
    RgbImage red = solid(230, 20, 20);
    soft_proof(red, profile);
    EXPECT_LT(saturation(red), 210 - 50) << int(red.pixels[0]) << "," << int(red.pixels[1]) << ","
                                         << int(red.pixels[2]);
    EXPECT_GT(red.pixels[1], 20 + 40);
    for (const RgbImage& kept : {solid(128, 128, 128), solid(150, 200, 150)}) {
        RgbImage proofed = kept;
        soft_proof(proofed, profile);
        for (std::size_t i = 0; i < kept.pixels.size(); ++i) EXPECT_NEAR(proofed.pixels[i], kept.pixels[i], 3) << i;
    }

    RgbImage warned = solid(230, 20, 20);
    soft_proof(warned, profile, true);
    for (unsigned char value : warned.pixels) EXPECT_NEAR(value, 128, 1);
    RgbImage grey = solid(128, 128, 128);
    soft_proof(grey, profile, true);
    EXPECT_NEAR(grey.pixels[0], 128, 3);
    EXPECT_THROW(soft_proof(grey, (dir / "missing.icc").string()), InvalidValue);
}

TEST(PrintColor, IccRefusalsCarryTheirMessages) {
    testing::TempDir dir;
    std::ofstream(dir / "broken.icc") << "not a profile";
    const struct {
        std::string path;
        std::string message_start;
    } cases[] = {
        {"  ", "未指定 ICC 配置文件"},
        {(dir / "missing.icc").string(), "ICC 配置文件不存在: missing.icc"},
        {(dir / "broken.icc").string(), "ICC 配置转换失败: "},
    };
    for (const auto& c : cases) {
        RgbImage image = solid(1, 2, 3);
        try {
            apply_icc_profile(image, c.path);
            ADD_FAILURE() << c.path;
        } catch (const InvalidValue& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message_start, 0), 0u) << error.what();
            EXPECT_GT(std::string(error.what()).size(), c.message_start.size() - 1);
        }
    }
    EXPECT_NE(icc_profile_problem(dir / "broken.icc"), "");
}

TEST(PrintColor, PhotosFromOtherProgramsAreDecodedUprightInSrgb) {
    for (const testing::ColourPhoto& photo : testing::colour_photos()) {
        RgbImage rgb = decode_rgb(photo.bytes);
        const vips::VImage seen = vips::VImage::new_from_memory(rgb.pixels.data(), rgb.pixels.size(), rgb.width,
                                                                rgb.height, 3, VIPS_FORMAT_UCHAR);
        EXPECT_EQ(testing::colour_difference(seen, photo), "");
    }
}

TEST(PrintColor, GreyIsBt601Luma) {
    RgbImage red = solid(255, 0, 0), mixed = solid(10, 200, 90);
    convert_to_grey(red);
    convert_to_grey(mixed);
    EXPECT_EQ(red.pixels, (std::vector<unsigned char>(6, 76)));
    EXPECT_EQ(mixed.pixels, (std::vector<unsigned char>(6, 131)));  // 2.99 + 117.4 + 10.26
}

TEST(PrintColor, ScanFindsEachProfileOnceWhateverTheCase) {
    testing::TempDir data;
    testing::ScopedHome home;
    write_linear_srgb_profile(data / "PRINTER.ICC");
    fs::create_directories(data / "share" / "color" / "icc" / "vendor");
    fs::rename(data / "PRINTER.ICC", data / "share" / "color" / "icc" / "vendor" / "PRINTER.ICC");
    write_linear_srgb_profile(data / "share" / "color" / "icc" / "b.icm");
    std::ofstream(data / "share" / "color" / "icc" / "notes.txt") << "x";
    // The same folder reached a second time through a link.
    fs::create_directories(data / "linked" / "color");
    fs::create_directory_symlink(data / "share" / "color" / "icc", data / "linked" / "color" / "icc");
    setenv("XDG_DATA_DIRS", ((data / "share").string() + ":" + (data / "linked").string()).c_str(), 1);
    const auto entries = scan_icc_profiles();
    unsetenv("XDG_DATA_DIRS");
    std::vector<std::string> names;
    for (const auto& e : entries)
        if (e.path.rfind(fs::canonical(data.path()).string(), 0) == 0) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b.icm", "PRINTER.ICC"}));
}

void save_profile(cmsHPROFILE profile, const fs::path& file) {
    ASSERT_TRUE(profile);
    ASSERT_TRUE(cmsSaveProfileToFile(profile, file.c_str()));
    cmsCloseProfile(profile);
}

// Profiles the print conversion cannot use are not offered, and the picker
// refuses them: grey, Lab, CMYK, an abstract one, a file that is no profile.
TEST(PrintColor, OnlyRgbOutputProfilesAreOffered) {
    testing::TempDir data;
    testing::ScopedHome home;
    const fs::path folder = data / "color" / "icc";
    fs::create_directories(folder);
    write_linear_srgb_profile(folder / "rgb.icc");
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    save_profile(cmsCreateGrayProfile(cmsD50_xyY(), gamma), folder / "gray.icc");
    cmsFreeToneCurve(gamma);
    save_profile(cmsCreateLab4Profile(nullptr), folder / "lab.icc");
    cmsHPROFILE cmyk = cmsCreateProfilePlaceholder(nullptr);
    cmsSetDeviceClass(cmyk, cmsSigOutputClass);
    cmsSetColorSpace(cmyk, cmsSigCmykData);
    cmsSetPCS(cmyk, cmsSigLabData);
    save_profile(cmyk, folder / "cmyk.icc");
    save_profile(cmsCreateBCHSWabstractProfile(17, 0, 1, 0, 0, 6504, 6504), folder / "abstract.icm");
    std::ofstream(folder / "broken.icc") << "not a profile";

    setenv("XDG_DATA_DIRS", data.path().c_str(), 1);
    const auto entries = scan_icc_profiles();
    unsetenv("XDG_DATA_DIRS");
    std::vector<std::string> names;
    for (const auto& e : entries)
        if (e.path.rfind(fs::canonical(data.path()).string(), 0) == 0) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"rgb.icc"}));
    EXPECT_EQ(icc_profile_problem(folder / "rgb.icc"), "");
    for (const char* refused : {"gray.icc", "lab.icc", "cmyk.icc", "abstract.icm", "broken.icc"})
        EXPECT_NE(icc_profile_problem(folder / refused), "") << refused;
}

// A folder with more entries than the scan looks at: it stops at the bound
// and lists what it found.
TEST(PrintColor, ScanStopsAtItsEntryBound) {
    testing::TempDir data;
    testing::ScopedHome home;
    const fs::path folder = data / "color" / "icc";
    fs::create_directories(folder);
    write_linear_srgb_profile(data / "linear.icc");
    for (std::size_t i = 0; i < MAX_ICC_SCAN_ENTRIES + 10; ++i)
        fs::create_hard_link(data / "linear.icc", folder / ("p" + std::to_string(i) + ".icc"));
    setenv("XDG_DATA_DIRS", data.path().c_str(), 1);
    const auto entries = scan_icc_profiles();
    unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(entries.size(), MAX_ICC_SCAN_ENTRIES);
}

TEST(PrintPaper, NamesAndCustomSizes) {
    using nlohmann::json;
    const struct {
        json settings;
        double width, height;
        int code;
    } good[] = {
        {json::object(), 102, 152, 256},
        {{{"paper_size", " A4 "}}, 210, 297, 9},
        {{{"paper_size", "A5"}}, 148, 210, 11},
        {{{"paper_size", "自定义"}, {"paper_width_mm", 152.4}, {"paper_height_mm", "101.6"}}, 152.4, 101.6, 256},
    };
    for (const auto& c : good) {
        const ResolvedPaper paper = resolve_print_paper_size(c.settings);
        EXPECT_EQ(paper.width_mm, c.width) << c.settings;
        EXPECT_EQ(paper.height_mm, c.height);
        EXPECT_EQ(paper.paper_code, c.code);
    }
    const struct {
        json settings;
        const char* message;
    } bad[] = {
        {{{"paper_size", "B5"}}, "打印纸张设置无效"},
        {{{"paper_size", "自定义"}, {"paper_width_mm", "wide"}, {"paper_height_mm", 100}}, "自定义纸张宽高无效"},
        {{{"paper_size", "自定义"}, {"paper_width_mm", 49.9}, {"paper_height_mm", 100}},
         "自定义纸张宽高必须在 50–500 mm 之间"},
        {{{"paper_size", "自定义"}, {"paper_width_mm", 100}}, "自定义纸张宽高必须在 50–500 mm 之间"},
    };
    for (const auto& c : bad) {
        try {
            resolve_print_paper_size(c.settings);
            ADD_FAILURE() << c.settings;
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace fotaro::printing
