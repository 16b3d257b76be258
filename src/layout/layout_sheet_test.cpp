#include "layout/layout_sheet.h"

#include "core/digest.h"
#include "core/errors.h"
#include "core/id_photo_vocabulary.h"
#include "core/image_resolution.h"
#include "core/png_writer.h"
#include "layout/layout_params.h"
#include "layout/photo_crop.h"
#include "support/colour_photos.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <tuple>

namespace fotaro::layout {
namespace {

constexpr Rgb PHOTO{30, 90, 160};
constexpr Rgb TOP_LEFT{250, 200, 0};  // the photo's top-left 20 x 20 corner
constexpr Rgb GUIDE{255, 0, 0};
constexpr Rgb PAPER{255, 255, 255};

// A photo of one colour with a marked top-left corner, so turns can be seen.
std::filesystem::path write_photo(const testing::TempDir& dir, int width, int height) {
    Canvas canvas(width, height, PHOTO);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) canvas.set(x, y, TOP_LEFT);
    const auto path = dir / ("photo_" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    std::ofstream(path, std::ios::binary) << encode_png({canvas.pixels.data(), width, height, 3});
    return path;
}

// A grey photo with a dark disc: resampling blurs the disc's edge, and the
// disc's moments show how the photo was cut and scaled.
constexpr Rgb DISC_GROUND{200, 200, 200};
constexpr Rgb DISC{40, 40, 40};

struct DiscPhoto {
    int width, height;
    double cx, cy, radius;
};

std::filesystem::path write_disc_photo(const testing::TempDir& dir, const DiscPhoto& p) {
    Canvas canvas(p.width, p.height, DISC_GROUND);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if ((x + 0.5 - p.cx) * (x + 0.5 - p.cx) + (y + 0.5 - p.cy) * (y + 0.5 - p.cy) <= p.radius * p.radius)
                canvas.set(x, y, DISC);
    const auto path = dir / ("disc_" + std::to_string(p.width) + "x" + std::to_string(p.height) + "_" +
                             std::to_string(int(p.cx)) + "_" + std::to_string(int(p.cy)) + ".png");
    std::ofstream(path, std::ios::binary) << encode_png({canvas.pixels.data(), p.width, p.height, 3});
    return path;
}

// A photo placed on a sheet: where it is and the disc's moments in it.
struct FoundPhoto {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
    double disc_x = 0, disc_y = 0;                 // the disc's centroid, from the photo's top-left corner
    double axis_ratio = 0;                         // the disc's width over its height
};

// The photos of a sheet without guides, each a block of non-white pixels
// that white paper parts from the others, from the top left.
std::vector<FoundPhoto> found_photos(const vips::VImage& sheet) {
    const int w = sheet.width(), h = sheet.height();
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(sheet.extract_band(0).write_to_memory(&size), g_free);
    const auto* grey = static_cast<const std::uint8_t*>(memory.get());
    std::vector<bool> seen(std::size_t(w) * h);
    std::vector<FoundPhoto> photos;
    for (int start = 0; start < w * h; ++start) {
        if (seen[start] || grey[start] > 250) continue;
        FoundPhoto p{start % w, start / w, start % w + 1, start / w + 1};
        std::vector<int> todo{start};
        seen[start] = true;
        double mass = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
        while (!todo.empty()) {
            const int i = todo.back(), x = i % w, y = i / w;
            todo.pop_back();
            p.left = std::min(p.left, x), p.right = std::max(p.right, x + 1);
            p.top = std::min(p.top, y), p.bottom = std::max(p.bottom, y + 1);
            const double dark =
                std::clamp((double(DISC_GROUND.red) - grey[i]) / (DISC_GROUND.red - DISC.red), 0.0, 1.0);
            mass += dark, sx += dark * (x + 0.5), sy += dark * (y + 0.5);
            sxx += dark * (x + 0.5) * (x + 0.5), syy += dark * (y + 0.5) * (y + 0.5);
            for (const auto& [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
                const int n = ny * w + nx;
                if (nx < 0 || ny < 0 || nx >= w || ny >= h || seen[n] || grey[n] > 250) continue;
                seen[n] = true;
                todo.push_back(n);
            }
        }
        const double mx = sx / mass, my = sy / mass;
        p.disc_x = mx - p.left, p.disc_y = my - p.top;
        p.axis_ratio = std::sqrt((sxx / mass - mx * mx) / (syy / mass - my * my));
        photos.push_back(p);
    }
    return photos;
}

// Installs a face locator for one test, and takes it away again however the
// test ends.
struct ScopedFaceLocator {
    explicit ScopedFaceLocator(FaceLocator locator) { set_face_locator(std::move(locator)); }
    ~ScopedFaceLocator() { set_face_locator(nullptr); }
};

class LayoutSheet : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }

    LayoutRequest request(int width = 295, int height = 413) {
        LayoutRequest r;
        r.photo_path = write_photo(dir, width, height);
        r.guide_color = "#FF0000";
        return r;
    }

    static Rgb pixel(const vips::VImage& image, int x, int y) {
        const std::vector<double> p = image.getpoint(x, y);
        return {std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint8_t(p[2])};
    }

    static vips::VImage decode(const LayoutResult& result) {
        // new_from_buffer does not copy, and results are often temporaries.
        return vips::VImage::new_from_buffer(result.png.data(), result.png.size(), "").copy_memory();
    }

    testing::TempDir dir;
};

std::string refusal(const LayoutRequest& r) {
    try {
        build_layout_image_builtin(r);
    } catch (const InvalidValue& error) {
        return error.what();
    }
    return "";
}

TEST_F(LayoutSheet, GridsOnTheDefaultSheet) {
    struct Case {
        std::optional<int> count, rows, cols;
        const char* orientation;
        double gap_mm;
        int expect_rows, expect_cols, placed;
        const char* used;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "auto", 0, 3, 4, 12, "landscape"},
        {8, std::nullopt, std::nullopt, "auto", 0, 2, 4, 8, "landscape"},
        {10, std::nullopt, std::nullopt, "auto", 0, 2, 5, 10, "portrait"},
        {9, std::nullopt, std::nullopt, "auto", 0, 3, 3, 9, "landscape"},
        {2, std::nullopt, std::nullopt, "landscape", 0, 2, 1, 2, "landscape"},
        {std::nullopt, std::nullopt, std::nullopt, "auto", 2, 2, 5, 10, "portrait"},
        {4, 2, 3, "auto", 0, 2, 3, 4, "portrait"},
        {std::nullopt, 2, std::nullopt, "landscape", 0, 2, 1, 2, "landscape"},
    };
    for (const auto& c : cases) {
        LayoutRequest r = request();
        std::tie(r.count, r.rows, r.cols, r.orientation, r.gap_mm) =
            std::tuple(c.count, c.rows, c.cols, c.orientation, c.gap_mm);
        const LayoutResult result = build_layout_image_builtin(r);
        EXPECT_EQ(std::tuple(result.rows, result.cols, result.placed, result.orientation),
                  std::tuple(c.expect_rows, c.expect_cols, c.placed, std::string(c.used)))
            << c.count.value_or(0) << " " << c.orientation << " gap " << c.gap_mm;
        const vips::VImage sheet = decode(result);
        EXPECT_EQ(std::tuple(sheet.width(), sheet.height(), sheet.bands()), std::tuple(1795, 1205, 3));
        EXPECT_EQ(std::tuple(result.paper_width_mm, result.paper_height_mm), std::tuple(152.0, 102.0));
    }
    for (auto [count, rows, cols] : {std::tuple{7, 0, 0}, {5, 2, 2}, {21, 0, 0}}) {
        LayoutRequest r = request();
        r.count = count;
        if (rows) r.rows = rows, r.cols = cols;
        EXPECT_EQ(refusal(r), MESSAGE_NO_FIT) << count;
    }
}

TEST_F(LayoutSheet, PhotosFromOtherProgramsArePlacedUprightInSrgb) {
    for (const testing::ColourPhoto& photo : testing::colour_photos()) {
        LayoutRequest r = request();
        r.photo_path = dir / "photo.jpg";
        std::ofstream(r.photo_path, std::ios::binary | std::ios::trunc) << photo.bytes;
        r.count = 10;
        const vips::VImage sheet = decode(build_layout_image_builtin(r));
        const std::vector<FoundPhoto> placed = found_photos(sheet);
        ASSERT_FALSE(placed.empty()) << photo.name;
        const FoundPhoto& first = placed[0];
        vips::VImage cut = sheet.crop(first.left, first.top, first.right - first.left, first.bottom - first.top);
        if (cut.width() > cut.height()) cut = cut.rot(VIPS_ANGLE_D90);  // placed turned counter-clockwise
        testing::ColourPhoto expected = photo;
        expected.width = cut.width(), expected.height = cut.height();
        EXPECT_EQ(testing::colour_difference(cut, expected), "");
    }
}

TEST_F(LayoutSheet, TwelveTurnedPhotosWithFullGuides) {
    const LayoutResult result = build_layout_image_builtin(request());
    const vips::VImage sheet = decode(result);
    // 3 x 4 turned photos (413 x 295) centred in 1747 x 1157 inside a 24 px margin.
    const int left = 24 + (1747 - 4 * 413) / 2, top = 24 + (1157 - 3 * 295) / 2;
    EXPECT_EQ(pixel(sheet, left + 200, top + 150), PHOTO);
    // Turned counter-clockwise: the marked corner is now at the bottom left.
    EXPECT_EQ(pixel(sheet, left + 5, top + 295 - 6), TOP_LEFT);
    EXPECT_EQ(pixel(sheet, left + 413 - 6, top + 5), PHOTO);
    // Guides run along every edge, across the margins, never through a photo.
    EXPECT_EQ(pixel(sheet, left, 3), GUIDE);
    EXPECT_EQ(pixel(sheet, left + 413, 3), GUIDE);
    EXPECT_EQ(pixel(sheet, 3, top + 295), GUIDE);
    EXPECT_EQ(pixel(sheet, 3, 3), PAPER);
    EXPECT_EQ(pixel(sheet, left + 413, top + 150), GUIDE);  // a photo's first column, gap 0
    EXPECT_EQ(pixel(sheet, left + 412, top + 150), PHOTO);
    const auto dpi = read_stored_resolution(result.png);
    ASSERT_TRUE(dpi);
    EXPECT_NE(result.png.find(std::string("pHYs\x00\x00\x2e\x23\x00\x00\x2e\x23\x01", 13)), std::string::npos);
}

TEST_F(LayoutSheet, OnePixelGapKeepsTwoLinesTwoPixelsMakeOne) {
    for (const auto& [gap_mm, gap] : {std::pair{0.1, 1}, {0.17, 2}}) {
        ASSERT_EQ(mm_to_px(gap_mm), gap);
        LayoutRequest r = request();
        r.count = 2;
        r.orientation = "portrait";
        r.gap_mm = gap_mm;
        const vips::VImage sheet = decode(build_layout_image_builtin(r));
        const int half = gap / 2;
        const int a_left = 24 + (1747 - 2 * (295 + gap)) / 2 + half, b_left = a_left + 295 + gap;
        const int y = 24 + (1157 - (413 + gap)) / 2 + half + 200;
        EXPECT_EQ(pixel(sheet, a_left + 294, y), PHOTO) << gap;
        if (gap == 1) {
            EXPECT_EQ(pixel(sheet, a_left + 295, y), GUIDE);  // the gap column
            EXPECT_EQ(pixel(sheet, b_left, y), GUIDE);        // the next photo's first column
        } else {
            EXPECT_EQ(pixel(sheet, a_left + 295, y), PAPER);
            EXPECT_EQ(pixel(sheet, a_left + 296, y), GUIDE);  // both lines on the gap's middle
            EXPECT_EQ(pixel(sheet, b_left, y), PHOTO);
        }
    }
}

TEST_F(LayoutSheet, PartialGridIsCentredAndFilledFromTheTopLeft) {
    LayoutRequest r = request();
    r.rows = 2, r.cols = 3, r.count = 4, r.show_guides = false;
    const vips::VImage sheet = decode(build_layout_image_builtin(r));
    const int left = 24 + (1747 - 3 * 295) / 2, top = 24 + (1157 - 2 * 413) / 2;
    EXPECT_EQ(pixel(sheet, left + 100, top + 413 + 100), PHOTO);
    EXPECT_EQ(pixel(sheet, left + 295 + 100, top + 413 + 100), PAPER);
    EXPECT_EQ(pixel(sheet, left + 2 * 295 + 100, top + 100), PHOTO);
    EXPECT_EQ(pixel(sheet, left + 5, top + 5), TOP_LEFT);  // upright
}

TEST_F(LayoutSheet, FullPaperPhotoSitsAloneAtTheCorner) {
    LayoutRequest r = request(1795, 1205);
    r.gap_mm = 5;
    const LayoutResult result = build_layout_image_builtin(r);
    EXPECT_EQ(std::tuple(result.rows, result.cols, result.placed), std::tuple(1, 1, 1));
    const vips::VImage sheet = decode(result);
    EXPECT_EQ(pixel(sheet, 5, 5), TOP_LEFT);
    EXPECT_EQ(pixel(sheet, 0, 600), GUIDE);  // the first column is a guide, gap 0
    EXPECT_EQ(pixel(sheet, 1794, 1204), PHOTO);
}

TEST_F(LayoutSheet, MixedSheets) {
    struct Case {
        int one, two, rows, cols;
    } cases[] = {{4, 2, 2, 4}, {6, 2, 3, 4}};
    for (const auto& c : cases) {
        LayoutRequest r = request();
        r.orientation = "mixed";
        r.one_inch_count = c.one, r.two_inch_count = c.two;
        r.photo_w_mm = 50, r.photo_h_mm = 50;  // not used for mixed sheets
        const LayoutResult result = build_layout_image_builtin(r);
        EXPECT_EQ(std::tuple(result.rows, result.cols, result.placed, result.orientation),
                  std::tuple(c.rows, c.cols, c.one + c.two, std::string("mixed")));
    }
    // 4 + 2: two turned two-inch photos on top, each row centred on its own.
    LayoutRequest r = request();
    r.orientation = "mixed", r.one_inch_count = 4, r.two_inch_count = 2, r.show_guides = false;
    const vips::VImage sheet = decode(build_layout_image_builtin(r));
    const int top = 24 + (1157 - 826) / 2, first_row_left = 24 + (1747 - 1158) / 2;
    EXPECT_EQ(pixel(sheet, first_row_left - 1, top + 100), PAPER);
    EXPECT_EQ(pixel(sheet, first_row_left + 2, top + 413 - 3), TOP_LEFT);  // turned 二寸 (579 x 413)
    const int second_row_left = 24 + (1747 - 1180) / 2;
    EXPECT_EQ(pixel(sheet, second_row_left + 2, top + 413 + 2), TOP_LEFT);  // upright 一寸
    r.one_inch_count = 10, r.two_inch_count = 4;
    EXPECT_EQ(refusal(r), MESSAGE_NO_FIT);
    r.two_inch_count.reset();
    EXPECT_EQ(refusal(r), "混排数量不能为空");
}

TEST_F(LayoutSheet, PhotoSizeGuideColourAndCorners) {
    LayoutRequest r = request();
    r.photo_w_mm = 35, r.photo_h_mm = 49;  // resampled to 413 x 579
    r.orientation = "portrait";
    LayoutResult result = build_layout_image_builtin(r);
    EXPECT_EQ(std::tuple(result.rows, result.cols), std::tuple(1, 4));
    r.guide_color = "nonsense";
    EXPECT_EQ(refusal(r), "裁切线颜色无效");
    r.show_guides = false;
    EXPECT_EQ(refusal(r), "");
    r = request();
    r.guide_style = "corners";
    r.count = 2, r.orientation = "portrait", r.gap_mm = 2;  // 24 px: half gap 12
    const vips::VImage sheet = decode(build_layout_image_builtin(r));
    const int left = 24 + (1747 - 2 * 319) / 2, top = 24 + (1157 - 437) / 2;  // frame corner
    EXPECT_EQ(pixel(sheet, left - 35, top), GUIDE);
    EXPECT_EQ(pixel(sheet, left - 36, top), PAPER);
    EXPECT_EQ(pixel(sheet, left, top - 35), GUIDE);
    EXPECT_EQ(pixel(sheet, left + 1, top + 1), PAPER);
    EXPECT_EQ(pixel(sheet, left + 319, top - 10), GUIDE);  // the cut between the two photos
    EXPECT_EQ(pixel(sheet, left + 319, top + 30), PAPER);  // no line inside the gap between them
}

TEST_F(LayoutSheet, EngineSeamHandsEveryCallToTheDispatcher) {
    const LayoutRequest r = request();
    set_layout_engine([](const LayoutRequest&) -> LayoutResult { throw InvalidValue("refused"); });
    EXPECT_THROW(build_layout_image(r), InvalidValue);
    set_layout_engine(
        [](const LayoutRequest& req) { return LayoutResult{"png", 1, 1, 1, req.paper_width_mm, 0, "x"}; });
    EXPECT_EQ(build_layout_image(r).png, "png");
    set_layout_engine(nullptr);
    EXPECT_EQ(build_layout_image(r).placed, 12);
}

// A photo of another shape than the size asked for is cut to that shape, not
// stretched: its disc stays round on every preset, in grids and mixed sheets.
TEST_F(LayoutSheet, DiscsStayRoundOnEveryPhotoSize) {
    const std::pair<int, int> aspects[] = {{5, 7}, {7, 9}, {3, 4}, {2, 3}, {1, 1}, {4, 3}};
    const auto check = [&](const LayoutRequest& r, const std::string& what, std::size_t expect_photos) {
        const std::vector<FoundPhoto> photos = found_photos(decode(build_layout_image_builtin(r)));
        ASSERT_EQ(photos.size(), expect_photos) << what;
        for (const FoundPhoto& p : photos)
            EXPECT_NEAR(p.axis_ratio, 1.0, 0.01) << what << " photo " << p.right - p.left << "x" << p.bottom - p.top;
    };
    for (const auto& [aw, ah] : aspects) {
        const int width = 700, height = 700 * ah / aw;
        const DiscPhoto photo{width, height, width / 2.0, height / 2.0, 0.3 * std::min(width, height)};
        const std::string shape = std::to_string(aw) + ":" + std::to_string(ah);
        for (const PhotoSize& size : PHOTO_SIZE_PRESETS) {
            LayoutRequest r;
            r.photo_path = write_disc_photo(dir, photo);
            r.photo_w_mm = size.width_mm, r.photo_h_mm = size.height_mm;
            r.count = 1, r.orientation = "portrait", r.show_guides = false;
            check(r, shape + " on " + size.name, 1);
        }
        LayoutRequest r;
        r.photo_path = write_disc_photo(dir, photo);
        r.orientation = "mixed", r.one_inch_count = 2, r.two_inch_count = 1, r.gap_mm = 2, r.show_guides = false;
        check(r, shape + " mixed", 3);
    }
}

// Photos too wide (1000 x 750) and too tall (600 x 900) for 小二寸 (413 x 531,
// 7:9): where the disc, standing for the face, lands in the printed photo.
// Too wide, 583 px of the width are kept: around the face (its centre at 400
// gives left 108), else from 208. Too tall, 771 px of the height are kept: from
// the top, from 29 when the face's bottom is at 800, else from 64.
TEST_F(LayoutSheet, PhotosAreCutAroundTheFaceElseCentred) {
    enum class Locator { none, finds_disc, finds_nothing, throws, not_finite };
    constexpr double WIDE = 531 / 750.0, TALL = 413 / 600.0;  // the scale from the cut photo to the printed one
    struct Case {
        const char* what;
        DiscPhoto photo;
        Locator locator;
        double expect_x, expect_y;  // the disc's centre in the 413 x 531 photo
    } cases[] = {
        {"too wide, face centred", {1000, 750, 400, 260, 90}, Locator::finds_disc, 413 / 2.0, 260 * WIDE},
        {"too wide, face at the edge", {1000, 750, 150, 260, 90}, Locator::finds_disc, 150 * WIDE, 260 * WIDE},
        {"too wide, no locator", {1000, 750, 400, 260, 90}, Locator::none, (400 - 208) * WIDE, 260 * WIDE},
        {"too wide, locator fails", {1000, 750, 400, 260, 90}, Locator::throws, (400 - 208) * WIDE, 260 * WIDE},
        {"too wide, box not finite", {1000, 750, 400, 260, 90}, Locator::not_finite, (400 - 208) * WIDE, 260 * WIDE},
        {"too tall, top kept", {600, 900, 250, 300, 80}, Locator::finds_disc, 250 * TALL, 300 * TALL},
        {"too tall, low face", {600, 900, 300, 700, 100}, Locator::finds_disc, 413 / 2.0, (700 - 29) * TALL},
        {"too tall, no face", {600, 900, 250, 300, 80}, Locator::finds_nothing, 250 * TALL, (300 - 64) * TALL},
        {"too tall, no locator", {600, 900, 250, 300, 80}, Locator::none, 250 * TALL, (300 - 64) * TALL},
    };
    for (const auto& c : cases) {
        const DiscPhoto photo = c.photo;
        const Locator kind = c.locator;
        int calls = 0;
        ScopedFaceLocator installed(kind == Locator::none ? FaceLocator() : [&](const vips::VImage& rgb) {
            ++calls;
            EXPECT_EQ(std::tuple(rgb.width(), rgb.height(), rgb.bands(), rgb.format()),
                      std::tuple(photo.width, photo.height, 3, VIPS_FORMAT_UCHAR));
            if (kind == Locator::throws) throw std::runtime_error("no model");
            if (kind == Locator::finds_nothing) return std::optional<FaceBox>();
            if (kind == Locator::not_finite) return std::optional<FaceBox>(FaceBox{0, 0, NAN, 10});
            return std::optional<FaceBox>(FaceBox{photo.cx - photo.radius, photo.cy - photo.radius,
                                                  photo.cx + photo.radius, photo.cy + photo.radius});
        });
        LayoutRequest r;
        r.photo_path = write_disc_photo(dir, photo);
        r.photo_w_mm = 35, r.photo_h_mm = 45, r.count = 1, r.orientation = "portrait", r.show_guides = false;
        const std::vector<FoundPhoto> found = found_photos(decode(build_layout_image_builtin(r)));
        ASSERT_EQ(found.size(), 1u) << c.what;
        const FoundPhoto& p = found[0];
        EXPECT_EQ(std::pair(p.right - p.left, p.bottom - p.top), std::pair(413, 531)) << c.what;
        EXPECT_NEAR(p.disc_x, c.expect_x, 1.0) << c.what;
        EXPECT_NEAR(p.disc_y, c.expect_y, 1.0) << c.what;
        EXPECT_NEAR(p.axis_ratio, 1.0, 0.01) << c.what;
        EXPECT_EQ(calls, kind == Locator::none ? 0 : 1) << c.what;
    }
}

// The face is looked for once a sheet, whatever the number of sizes cut.
TEST_F(LayoutSheet, MixedSheetsLookForTheFaceOnce) {
    int calls = 0;
    ScopedFaceLocator installed([&](const vips::VImage&) {
        ++calls;
        return std::optional<FaceBox>(FaceBox{300, 250, 500, 450});
    });
    LayoutRequest r;
    r.photo_path = write_disc_photo(dir, {800, 800, 400, 350, 100});
    r.orientation = "mixed", r.one_inch_count = 2, r.two_inch_count = 2, r.gap_mm = 2, r.show_guides = false;
    const std::vector<FoundPhoto> found = found_photos(decode(build_layout_image_builtin(r)));
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(found.size(), 4u);
    for (const FoundPhoto& p : found) EXPECT_NEAR(p.axis_ratio, 1.0, 0.01);
}

// The sheets of photos whose shape already matches the size asked for, as
// the engine made them before photos of another shape were cut: a digest of
// the sheet's pixels (not of its PNG bytes, so an encoder change leaves it).
TEST_F(LayoutSheet, PhotosOfTheTargetShapeGiveTheSameSheetAsBefore) {
    struct Case {
        const char* what;
        DiscPhoto photo;
        std::optional<double> photo_w_mm, photo_h_mm;
        const char* orientation;
        const char* digest;
    } cases[] = {
        {"5:7 on 一寸",
         {300, 420, 140, 200, 80},
         25,
         35,
         "auto",
         "a52f7179117330d9b591c1aca04252c3b28b4bf8cbcc5b725d700f9321f99967"},
        {"0.45 % off on 小二寸",
         {350, 452, 180, 210, 90},
         35,
         45,
         "portrait",
         "394d0bc4141763ebbdeff11d40b84d14b862a9d4fa1d99e9b6563afa920f3566"},
        {"0.14 % off on 二寸",
         {600, 840, 300, 400, 150},
         35,
         49,
         "landscape",
         "fbe02a795d1a5128164dbe87d5cbb75785906b75e8b491f9ae390a6b58e9586c"},
        {"5:7 mixed",
         {300, 420, 140, 200, 80},
         std::nullopt,
         std::nullopt,
         "mixed",
         "fd79d14f3dc61b6aff439e0c2d43376f588977d7e298566a87ee022119841f70"},
    };
    int locator_calls = 0;  // a photo of the right shape is not searched for a face
    ScopedFaceLocator installed([&](const vips::VImage&) {
        ++locator_calls;
        return std::optional<FaceBox>(FaceBox{0, 0, 10, 10});
    });
    for (const auto& c : cases) {
        LayoutRequest r;
        r.photo_path = write_disc_photo(dir, c.photo);
        r.photo_w_mm = c.photo_w_mm, r.photo_h_mm = c.photo_h_mm, r.orientation = c.orientation;
        if (r.orientation == "mixed") r.one_inch_count = 4, r.two_inch_count = 2;
        const vips::VImage sheet = decode(build_layout_image_builtin(r));
        std::size_t size = 0;
        std::unique_ptr<void, decltype(&g_free)> pixels(sheet.write_to_memory(&size), g_free);
        EXPECT_EQ(sha256_hex({static_cast<const char*>(pixels.get()), size}), c.digest) << c.what;
    }
    EXPECT_EQ(locator_calls, 0);
}

TEST(DrawClearLine, SkipsPhotosAndTheirHalfGap) {
    const std::vector<PlacedRect> rects = {{2, 2, 6, 6}};
    struct Case {
        int x1, y1, x2, y2, half_gap;
        const char* drawn;  // along the line, 10 pixels: '#' drawn
    } cases[] = {
        {4, 0, 4, 9, 0, "###..#####"},    // across the inside: first and last row stay open with no gap
        {2, 0, 2, 9, 0, "##########"},    // along the left edge
        {5, 9, 5, 0, 0, "##########"},    // along the last column, ends swapped
        {0, 4, 9, 4, 1, "##.....###"},    // the half gap widens the photo
        {-5, 3, 20, 3, 1, "##.....###"},  // clipped to the canvas
        {4, -3, 4, 1, 0, "##........"},  {10, 0, 10, 9, 0, ".........."},  // outside the canvas
        {0, 20, 9, 20, 0, ".........."},
    };
    for (const auto& c : cases) {
        Canvas canvas(10, 10, PAPER);
        draw_clear_line(canvas, c.x1, c.y1, c.x2, c.y2, rects, c.half_gap, GUIDE);
        const bool vertical = c.x1 == c.x2;
        std::string drawn;
        for (int i = 0; i < 10; ++i) {
            const int x = vertical ? std::clamp(c.x1, 0, 9) : i, y = vertical ? i : std::clamp(c.y1, 0, 9);
            drawn += canvas.at(x, y) == GUIDE ? '#' : '.';
        }
        EXPECT_EQ(drawn, c.drawn) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    }
    Canvas two(10, 10, PAPER);  // two photos: the hidden stretches join
    draw_clear_line(two, 0, 4, 9, 4, {{1, 1, 5, 8}, {3, 2, 7, 6}}, 0, GUIDE);
    std::string drawn;
    for (int x = 0; x < 10; ++x) drawn += two.at(x, 4) == GUIDE ? '#' : '.';
    EXPECT_EQ(drawn, "##....####");
}

}  // namespace
}  // namespace fotaro::layout
