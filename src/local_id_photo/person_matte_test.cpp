// The person matte and the new background on the portrait fixture laid on
// several backgrounds: the background ends up the chosen colour, the face
// stays as it was, and the band round the hair holds no old background. The
// before and after pictures are written into the build folder to be looked at.
#include "local_id_photo/person_matte.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

namespace fotaro::local_id_photo {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = FOTARO_SOURCE_DIR;
const fs::path PORTRAIT = SOURCE / "tests" / "fixtures" / "portrait.png";
const fs::path MODEL = SOURCE / "static" / "models" / SEGMENTATION_MODEL;
const fs::path PICTURES = fs::path(FOTARO_BINARY_DIR) / "local_id_photo_quality";

const PersonSegmenter& segmenter() {
    static const PersonSegmenter loaded = PersonSegmenter::from_file(MODEL);
    return loaded;
}

vips::VImage portrait() {
    return vips::VImage::new_from_file(PORTRAIT.c_str()).extract_band(0, vips::VImage::option()->set("n", 3));
}

// The sample portrait's person: every pixel but the white backdrop (CIE76
// distance at most 3) that reaches the top corner, so that white teeth and eyes
// stay the person's. 255 for the person, else 0.
vips::VImage person_shape(const vips::VImage& rgb) {
    const vips::VImage white = rgb.new_from_image(std::vector<double>{255, 255, 255});
    vips::VImage mask = (rgb.dE76(white) > 3).copy_memory();
    mask.draw_flood({128}, 0, 0, vips::VImage::option()->set("equal", true));
    return (mask != 128);
}

// How much of each portrait pixel is the person: its shape less an outer ring
// of 2 px where the portrait's edge pixels still hold its old backdrop, with a
// soft 1 px edge.
vips::VImage person_weight(const vips::VImage& rgb) {
    const vips::VImage inner = person_shape(rgb).erode(vips::VImage::new_matrix(5, 5) + 255);
    return inner.cast(VIPS_FORMAT_FLOAT).gaussblur(0.8) / 255;
}

// The person over background: weight * portrait + (1 - weight) * background.
vips::VImage on_background(const vips::VImage& rgb, const vips::VImage& background) {
    const vips::VImage w = person_weight(rgb);
    return (rgb * w + background * (1 - w)).cast(VIPS_FORMAT_UCHAR);
}

struct Backdrop {
    const char* name;
    std::function<vips::VImage(int width, int height)> make;
};

// Each backdrop behind the fixture's person; the first is the sample
// portrait as it is (no make).
const Backdrop BACKDROPS[] = {
    {"sample portrait", nullptr},
    {"white", [](int w, int h) { return vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 255; }},
    {"grey", [](int w, int h) { return vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 128; }},
    // A busy backdrop: diagonal colour ramps with a ripple on top.
    {"busy gradient",
     [](int w, int h) {
         const vips::VImage xy = vips::VImage::xyz(w, h);
         const vips::VImage x = xy[0], y = xy[1];
         const vips::VImage r = x * (255.0 / w);
         const vips::VImage g = y * (255.0 / h);
         const vips::VImage b = ((x + y) * 0.05).sin() * 60 + 120;
         return r.bandjoin(g).bandjoin(b);
     }},
};

// The pixels outside the person's shape (weight above one half) by more than
// from px (none: right outside it) and at most to px, as a 0/255 mask.
vips::VImage band(const vips::VImage& weight, int from, int to) {
    const vips::VImage person = weight.relational_const(VIPS_OPERATION_RELATIONAL_MORE, {0.5});
    const vips::VImage near_to = person.dilate(vips::VImage::new_matrix(2 * to + 1, 2 * to + 1) + 255);
    const vips::VImage near_from =
        from > 0 ? person.dilate(vips::VImage::new_matrix(2 * from + 1, 2 * from + 1) + 255) : person;
    return near_to & (near_from == 0);
}

struct Stats {
    double mean = 0;
    double high = 0;  // the 99th percentile
    int count = 0;
};

Stats stats_in(const vips::VImage& difference, const vips::VImage& mask) {
    const vips::VImage d = difference.cast(VIPS_FORMAT_FLOAT);
    const vips::VImage m = mask.cast(VIPS_FORMAT_UCHAR);
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> dm(d.write_to_memory(&size), g_free);
    std::unique_ptr<void, decltype(&g_free)> mm(m.write_to_memory(&size), g_free);
    const auto* dv = static_cast<const float*>(dm.get());
    const auto* mv = static_cast<const std::uint8_t*>(mm.get());
    std::vector<float> values;
    for (std::size_t i = 0; i < size; ++i) {
        if (mv[i]) values.push_back(dv[i]);
    }
    Stats stats;
    stats.count = static_cast<int>(values.size());
    if (values.empty()) return stats;
    double total = 0;
    for (float v : values) total += v;
    stats.mean = total / values.size();
    std::sort(values.begin(), values.end());
    stats.high = values[values.size() * 99 / 100];
    return stats;
}

class PersonMatte : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_local_id_photo_tests"), 0); }
};

// The model's own answer on the sample portrait (576 x 592 squeezed to
// 256 x 256): the face and the suit are the person, the backdrop is not.
TEST_F(PersonMatte, ModelMaskMarksThePersonOnTheSamplePortrait) {
    ASSERT_TRUE(fs::exists(MODEL)) << MODEL << " is missing: run scripts/install-deps.sh";
    const Plane<float> mask = segmenter().mask(rgb8_of(portrait()));
    ASSERT_EQ(std::tuple(mask.width, mask.height), std::tuple(256, 256));
    auto mean = [&](int x0, int y0, int x1, int y1) {  // over model cells [x0, x1) x [y0, y1)
        double total = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) total += mask.at(x, y);
        return total / ((x1 - x0) * (y1 - y0));
    };
    const double s = 256.0 / 576, t = 256.0 / 592;
    EXPECT_GT(mean(int(235 * s), int(245 * t), int(345 * s), int(360 * t)), 0.95) << "face";
    EXPECT_GT(mean(int(150 * s), int(500 * t), int(420 * s), int(580 * t)), 0.95) << "suit";
    EXPECT_LT(mean(0, 0, int(120 * s), int(100 * t)), 0.05) << "backdrop, top left";
    EXPECT_LT(mean(int(460 * s), 0, 256, int(100 * t)), 0.05) << "backdrop, top right";
}

TEST_F(PersonMatte, NewBackgroundIsCleanAndTheFaceUntouched) {
    ASSERT_TRUE(fs::exists(MODEL)) << MODEL << " is missing: run scripts/install-deps.sh";
    fs::create_directories(PICTURES);
    const vips::VImage source = portrait();
    const int w = source.width(), h = source.height();
    // The person's shape: in the sample portrait every pixel off its white
    // backdrop; on the other backdrops the weight they were laid on with.
    const vips::VImage shipped_shape = person_shape(source).cast(VIPS_FORMAT_FLOAT) / 255;
    const vips::VImage laid_shape = person_weight(source);
    // The inner face of the fixture (eyes to chin, cheek to cheek).
    const vips::VImage xy = vips::VImage::xyz(w, h);
    const vips::VImage face = (xy[0] >= 235) & (xy[0] < 345) & (xy[1] >= 245) & (xy[1] < 360);
    const std::array<std::uint8_t, 3> blue = {0x43, 0x8E, 0xDB};
    const vips::VImage blue_image = source.new_from_image({double(blue[0]), double(blue[1]), double(blue[2])});
    for (const Backdrop& backdrop : BACKDROPS) {
        SCOPED_TRACE(backdrop.name);
        const vips::VImage before = backdrop.make ? on_background(source, backdrop.make(w, h)) : source;
        const vips::VImage& shape = backdrop.make ? laid_shape : shipped_shape;
        const vips::VImage far_background = (band(shape, 0, 24) | (shape > 0.5)) == 0;
        const vips::VImage near_hair = band(shape, 0, 3) & (xy[1] < h / 2);
        const Rgb8 photo = rgb8_of(before);
        const Matte matte = refine_matte(photo, segmenter().mask(photo));
        EXPECT_EQ(matte_problem(matte), "");
        const vips::VImage after = image_of(compose(photo, matte, blue));
        const std::string stem = (PICTURES / (std::string(backdrop.name) + "_")).string();
        before.write_to_file((stem + "before.png").c_str());
        after.write_to_file((stem + "after.png").c_str());

        const Stats bg = stats_in(after.dE76(blue_image), far_background);
        const Stats kept = stats_in(after.dE76(before), face);
        const Stats edge = stats_in(after.dE76(blue_image), near_hair);
        ASSERT_GT(bg.count, 10000);
        ASSERT_GT(edge.count, 500);
        EXPECT_LT(bg.high, 3.0) << "background band, mean " << bg.mean;
        EXPECT_LT(kept.high, 1.0) << "face, mean " << kept.mean;
        EXPECT_LT(edge.mean, 6.0) << "band outside the hair";
        std::printf("%-15s background dE mean %.2f p99 %.2f | face dE mean %.3f p99 %.3f | hair band dE mean %.2f\n",
                    backdrop.name, bg.mean, bg.high, kept.mean, kept.high, edge.mean);
    }
}

// A photo larger than the filter's work grid: the coefficients fitted on the
// reduced photo still give the face and the backdrop whole at full size, and
// a soft edge between them.
TEST_F(PersonMatte, LargePhotoIsMattedThroughAReducedGrid) {
    ASSERT_TRUE(fs::exists(MODEL)) << MODEL << " is missing: run scripts/install-deps.sh";
    const double k = 2.5;
    const Rgb8 photo = rgb8_of(portrait().resize(k).cast(VIPS_FORMAT_UCHAR).copy_memory());
    const Matte matte = refine_matte(photo, segmenter().mask(photo));
    ASSERT_EQ(std::tuple(matte.alpha.width, matte.alpha.height), std::tuple(photo.width, photo.height));
    EXPECT_LT(matte.bg_width, photo.width);  // the old background is kept on the reduced grid
    std::size_t face_whole = 0, face = 0, backdrop_clear = 0, backdrop = 0, soft = 0;
    for (int y = 0; y < photo.height; ++y) {
        for (int x = 0; x < photo.width; ++x) {
            const float alpha = matte.alpha.at(x, y);
            const bool in_face = x >= 235 * k && x < 345 * k && y >= 245 * k && y < 360 * k;
            const bool in_backdrop = y < 100 * k && (x < 120 * k || x >= 460 * k);
            face += in_face, face_whole += in_face && alpha == 1.0f;
            backdrop += in_backdrop, backdrop_clear += in_backdrop && alpha == 0.0f;
            soft += alpha > 0.0f && alpha < 1.0f;
        }
    }
    EXPECT_EQ(face_whole, face);
    EXPECT_EQ(backdrop_clear, backdrop);
    EXPECT_GT(soft, 1000u);
    EXPECT_EQ(matte_problem(matte), "");
}

TEST_F(PersonMatte, NamesPhotosThatCannotMakeAnIdPhoto) {
    ASSERT_TRUE(fs::exists(MODEL)) << MODEL << " is missing: run scripts/install-deps.sh";
    const vips::VImage source = portrait();
    const struct {
        const char* name;
        vips::VImage photo;
        const char* problem;
    } cases[] = {
        {"an empty wall", BACKDROPS[2].make(400, 500), "照片中没有找到人像"},
        {"the head cut by the top edge", source.extract_area(0, 200, source.width(), source.height() - 200),
         "人像的头顶被照片上边缘截断，请换一张头顶上方留有背景的照片"},
        {"the head cut by a side edge", source.extract_area(250, 0, source.width() - 250, source.height()),
         "人像被照片左右边缘截断，请换一张人像两侧留有背景的照片"},
        {"the portrait as it is", source, ""},
    };
    for (const auto& c : cases) {
        const Rgb8 photo = rgb8_of(c.photo.cast(VIPS_FORMAT_UCHAR).copy_memory());
        EXPECT_EQ(matte_problem(refine_matte(photo, segmenter().mask(photo))), c.problem) << c.name;
    }
}

}  // namespace
}  // namespace fotaro::local_id_photo
