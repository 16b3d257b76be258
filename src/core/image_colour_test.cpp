#include "core/image_colour.h"

#include "core/image_output.h"
#include "support/colour_photos.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

using testing::colour_difference;
using testing::colour_photos;

TEST(ImageColour, EveryKindIsSeenUprightInSrgb) {
    for (const testing::ColourPhoto& photo : colour_photos()) {
        const vips::VImage seen = decode_viewable(photo.bytes).copy_memory();
        EXPECT_EQ(seen.format(), VIPS_FORMAT_UCHAR) << photo.name;
        EXPECT_EQ(seen.bands(), 3) << photo.name;
        EXPECT_EQ(colour_difference(seen, photo), "");
    }
}

TEST(ImageColour, SavedAsJpegOrPngKeepsTheColours) {
    for (const testing::ColourPhoto& photo : colour_photos())
        for (const char* format : {"jpg", "png"})
            EXPECT_EQ(colour_difference(convert_image_bytes(photo.bytes, format), photo), "") << format;
}

TEST(ImageColour, AlphaIsKept) {
    const vips::VImage rgba = vips::VImage::black(4, 4, vips::VImage::option()->set("bands", 4))
                                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    EXPECT_EQ(viewable_image(rgba).bands(), 4);
}

TEST(ImageColour, DefaultCmykProfileIsInstalled) { EXPECT_EQ(default_cmyk_profile(), DEFAULT_CMYK_PROFILE); }

}  // namespace
}  // namespace fotaro
