#include "layout/photo_crop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace fotaro::layout {
namespace {

TEST(PhotoCrop, CutOnlyBeyondOnePercent) {
    struct Case {
        int width, height, target_w, target_h;
        bool cut;
    } cases[] = {
        {300, 420, 295, 413, false},  // 5:7 on 一寸
        {600, 840, 413, 579, false},  // 0.14 % off on 二寸
        {350, 452, 413, 531, false},  // 0.45 % off on 小二寸
        {1000, 1000, 1010, 1000, false},
        {1000, 1000, 1012, 1000, true},
        {1000, 1000, 1000, 1012, true},
        {500, 700, 413, 531, true},  // 5:7 on 小二寸: 8.2 % narrower
        {4, 3, 3, 4, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(needs_aspect_crop(c.width, c.height, c.target_w, c.target_h), c.cut)
            << c.width << "x" << c.height << " for " << c.target_w << "x" << c.target_h;
}

TEST(PhotoCrop, KeepsTheFaceAndItsDistanceToTheTop) {
    const std::optional<FaceBox> none;
    struct Case {
        const char* what;
        int width, height;
        std::optional<FaceBox> face;
        CropRect expect;
    } cases[] = {
        // 小二寸 is 413 x 531: a 1000 x 750 photo keeps 583 of its width.
        {"wide, centred", 1000, 750, none, {208, 0, 583, 750}},
        {"wide, around the face", 1000, 750, FaceBox{310, 170, 490, 350}, {108, 0, 583, 750}},
        {"wide, face at the left", 1000, 750, FaceBox{60, 170, 240, 350}, {0, 0, 583, 750}},
        {"wide, face at the right", 1000, 750, FaceBox{900, 170, 990, 350}, {417, 0, 583, 750}},
        {"wide, face outside", 1000, 750, FaceBox{-5e9, 0, -4e9, 10}, {0, 0, 583, 750}},
        // A 600 x 900 photo keeps 771 of its height.
        {"tall, centred", 600, 900, none, {0, 64, 600, 771}},
        {"tall, from the bottom", 600, 900, FaceBox{170, 220, 330, 380}, {0, 0, 600, 771}},
        {"tall, face just fits", 600, 900, FaceBox{170, 600, 330, 771}, {0, 0, 600, 771}},
        {"tall, face's bottom below", 600, 900, FaceBox{200, 600, 400, 800.5}, {0, 30, 600, 771}},
        {"tall, face at the bottom", 600, 900, FaceBox{200, 700, 400, 900}, {0, 129, 600, 771}},
        {"tall, face taller than kept", 600, 900, FaceBox{100, 80.5, 500, 880}, {0, 80, 600, 771}},
    };
    for (const auto& c : cases) {
        const CropRect cut = aspect_crop(c.width, c.height, 413, 531, c.face);
        EXPECT_EQ(std::tuple(cut.left, cut.top, cut.width, cut.height),
                  std::tuple(c.expect.left, c.expect.top, c.expect.width, c.expect.height))
            << c.what;
    }
}

TEST(PhotoCrop, CutHasTheTargetAspectOnEveryShape) {
    for (const auto& [width, height] : {std::pair{700, 980}, {700, 900}, {700, 525}, {700, 1050}, {3000, 200}}) {
        for (const auto& [target_w, target_h] : {std::pair{295, 413}, {260, 378}, {413, 531}, {579, 413}}) {
            const CropRect cut = aspect_crop(width, height, target_w, target_h, std::nullopt);
            EXPECT_GE(cut.left, 0);
            EXPECT_GE(cut.top, 0);
            EXPECT_LE(cut.left + cut.width, width);
            EXPECT_LE(cut.top + cut.height, height);
            EXPECT_TRUE(cut.width == width || cut.height == height);
            EXPECT_NEAR(double(cut.width) / cut.height, double(target_w) / target_h,
                        1.0 / std::min(cut.width, cut.height))
                << width << "x" << height << " for " << target_w << "x" << target_h;
        }
    }
}

}  // namespace
}  // namespace fotaro::layout
