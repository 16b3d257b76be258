#include "core/image_intake.h"

#include "core/png_writer.h"
#include "support/phone_photos.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdint>
#include <string>
#include <vector>

namespace fotaro {
namespace {

using testing::PhoneFormat;
using namespace std::string_literals;

const std::string BROKEN = "文件不是有效图片或图片已损坏";
const std::string TOO_SMALL = "图片尺寸过小，宽高至少为 128 像素";
const std::string TOO_MANY_PIXELS = "图片像素过大，最多支持 4000 万像素";
const std::string ACCEPTED = "<accepted>";
constexpr PhoneFormat ALL_FORMATS[] = {PhoneFormat::heic, PhoneFormat::avif, PhoneFormat::tiff};

std::string refusal(const std::string& bytes, std::size_t max_bytes = MAX_UPLOAD_BYTES, int min_side = MIN_IMAGE_SIDE) {
    try {
        take_in_photo(bytes, max_bytes, min_side);
    } catch (const InvalidImage& error) {
        return error.what();
    }
    return ACCEPTED;
}

vips::VImage decoded(const IntakePhoto& photo) {
    return vips::VImage::new_from_buffer(photo.bytes.data(), photo.bytes.size(), "").copy_memory();
}

int orientation_of(const vips::VImage& image) {
    return image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
}

bool near(const std::vector<double>& pixel, std::vector<double> expected, double tolerance = 24) {
    if (pixel.size() != expected.size()) return false;
    for (std::size_t i = 0; i < pixel.size(); ++i)
        if (std::abs(pixel[i] - expected[i]) > tolerance) return false;
    return true;
}

std::string icc_of(const vips::VImage& image) {
    if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return "";
    std::size_t size = 0;
    const void* data = image.get_blob(VIPS_META_ICC_NAME, &size);
    return {static_cast<const char*>(data), size};
}

// Red on the left half, blue on the right.
vips::VImage two_colours(int width, int height) {
    return testing::plain_image(width / 2, height, {220, 20, 20})
        .join(testing::plain_image(width - width / 2, height, {20, 20, 220}), VIPS_DIRECTION_HORIZONTAL);
}

// The image with an EXIF block whose Orientation is 6, as a camera writes it
// (libvips builds the block when it saves a JPEG).
vips::VImage with_exif_orientation_6(vips::VImage image) {
    image = image.copy();
    image.set(VIPS_META_ORIENTATION, 6);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".jpg[Q=100]", &buffer, &size);
    vips::VImage loaded = vips::VImage::new_from_buffer(buffer, size, "").copy_memory();
    g_free(buffer);
    return loaded;
}

// The 32-bit big-endian value at the given offset replaced.
void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A HEIC or AVIF whose image spatial extent box declares another size; the
// coded picture inside stays small.
std::string with_declared_heif_size(std::string bytes, std::uint32_t width, std::uint32_t height) {
    const std::size_t ispe = bytes.find("ispe");
    EXPECT_NE(ispe, std::string::npos);
    put_be32(bytes, ispe + 8, width);  // after the type and the version/flags word
    put_be32(bytes, ispe + 12, height);
    return bytes;
}

// A little-endian TIFF (as libvips writes it: one strip) whose width, length and
// rows per strip declare another size; the strip stays small.
std::string with_declared_tiff_size(std::string bytes, std::uint32_t width, std::uint32_t height) {
    auto le = [&](std::size_t at, int n) {
        std::uint32_t value = 0;
        for (int i = n - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    const std::size_t ifd = le(4, 4);
    for (std::size_t entry = 0; entry < le(ifd, 2); ++entry) {
        const std::size_t at = ifd + 2 + 12 * entry;
        const std::uint32_t tag = le(at, 2);
        if (tag != 256 && tag != 257 && tag != 278) continue;
        const std::uint32_t value = tag == 256 ? width : height;
        const int size = le(at + 2, 2) == 3 ? 2 : 4;  // SHORT or LONG
        EXPECT_TRUE(size == 4 || value <= 0xffff);
        for (int i = 0; i < size; ++i) bytes[at + 8 + i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

std::string png_photo(int width, int height) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 90);
    return encode_png({pixels.data(), width, height, 3});
}

class ImageIntake : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_core_tests"), 0); }
};

TEST_F(ImageIntake, PngJpegAndWebpAreKeptAsTheyCame) {
    const std::string png = png_photo(160, 130);
    const IntakePhoto photo = take_in_photo(png);
    EXPECT_EQ(photo.bytes, png);
    EXPECT_EQ(photo.source_format, "PNG");
    EXPECT_EQ(std::tuple(photo.info.format, photo.info.width, photo.info.height), std::tuple("PNG", 160, 130));
    // Other formats keep their refusals.
    EXPECT_EQ(refusal("GIF89a\x01\x00\x01\x00\x80\x00\x00"s), "仅支持 JPG、PNG 和 WEBP 图片");
    EXPECT_EQ(refusal(""), "图片内容为空");
}

// HEIF readers turn a picture by its rotation box alone; the EXIF orientation
// that phones also write describes that same turn and must not be applied again.
// A TIFF has only its orientation tag, which is applied.
TEST_F(ImageIntake, PhoneFormatsBecomeUprightJpegsWithoutAnOrientationTag) {
    const vips::VImage sideways = with_exif_orientation_6(two_colours(200, 150));
    struct Case {
        PhoneFormat format;
        bool turned;
    } cases[] = {{PhoneFormat::heic, false}, {PhoneFormat::avif, false}, {PhoneFormat::tiff, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::name_of(c.format));
        const std::string bytes = testing::encode_as(sideways, c.format);
        const IntakePhoto photo = take_in_photo(bytes);
        EXPECT_EQ(photo.source_format, testing::name_of(c.format));
        EXPECT_TRUE(photo.bytes.starts_with("\xFF\xD8\xFF"));
        const vips::VImage image = decoded(photo);
        EXPECT_EQ(vips_foreign_find_load_buffer(photo.bytes.data(), photo.bytes.size()),
                  std::string("VipsForeignLoadJpegBuffer"));
        EXPECT_EQ(orientation_of(image), 1);
        const std::string exif_orientation = image.get_string("exif-ifd0-Orientation");
        EXPECT_TRUE(exif_orientation.starts_with("1 ")) << exif_orientation;
        EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
        const int width = c.turned ? 150 : 200;
        const int height = c.turned ? 200 : 150;
        EXPECT_EQ(std::tuple(photo.info.format, photo.info.width, photo.info.height),
                  std::tuple("JPEG", width, height));
        ASSERT_EQ(std::pair(image.width(), image.height()), std::pair(width, height));
        // Turned clockwise, the left (red) half comes to the top.
        const auto first = image.getpoint(c.turned ? width / 2 : 20, c.turned ? 20 : height / 2);
        const auto last = image.getpoint(c.turned ? width / 2 : width - 20, c.turned ? height - 20 : height / 2);
        EXPECT_TRUE(near(first, {220, 20, 20})) << first[0] << "," << first[1] << "," << first[2];
        EXPECT_TRUE(near(last, {20, 20, 220})) << last[0] << "," << last[1] << "," << last[2];
    }
}

TEST_F(ImageIntake, TheIccProfileComesAlong) {
    const vips::VImage p3 = testing::plain_image(160, 160).icc_transform(
        "p3", vips::VImage::option()->set("input_profile", "srgb")->set("embedded", false));
    const std::string profile = icc_of(p3);
    ASSERT_GT(profile.size(), 100u);
    for (PhoneFormat format : ALL_FORMATS) {
        SCOPED_TRACE(testing::name_of(format));
        EXPECT_EQ(icc_of(decoded(take_in_photo(testing::encode_as(p3, format)))), profile);
    }
}

TEST_F(ImageIntake, AlphaIsFlattenedOnWhiteAndDeepTiffsBecomeEightBit) {
    const vips::VImage clear = testing::plain_image(150, 150).bandjoin_const({0});
    const vips::VImage grey16 = (vips::VImage::black(150, 150) + 32896)
                                    .cast(VIPS_FORMAT_USHORT)
                                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    struct Case {
        const char* name;
        vips::VImage image;
        std::vector<double> pixel;
    } cases[] = {{"transparent rgba", clear, {255, 255, 255}}, {"16-bit grey", grey16, {128}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vips::VImage image = decoded(take_in_photo(testing::encode_as(c.image, PhoneFormat::tiff)));
        EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
        EXPECT_TRUE(near(image.getpoint(75, 75), c.pixel, 2)) << image.getpoint(75, 75)[0];
    }
}

// A few hundred bytes may declare a picture of any size: the header decides
// before anything is decoded. Under the limit the small coded picture is
// decoded, and found not to match what was declared.
TEST_F(ImageIntake, SidesAndPixelsAreCheckedFromTheHeaderFirst) {
    for (PhoneFormat format : ALL_FORMATS) {
        SCOPED_TRACE(testing::name_of(format));
        const std::string small = testing::encode_as(testing::plain_image(160, 160), format);
        auto declared = [&](std::uint32_t width, std::uint32_t height) {
            return format == PhoneFormat::tiff ? with_declared_tiff_size(small, width, height)
                                               : with_declared_heif_size(small, width, height);
        };
        EXPECT_EQ(refusal(declared(8001, 5000)), TOO_MANY_PIXELS);
        EXPECT_EQ(refusal(declared(60000, 60000)), TOO_MANY_PIXELS);
        EXPECT_EQ(refusal(declared(8000, 5000)), BROKEN);
        EXPECT_EQ(refusal(testing::encode_as(testing::plain_image(127, 300), format)), TOO_SMALL);
        EXPECT_EQ(refusal(testing::encode_as(testing::plain_image(300, 127), format)), TOO_SMALL);
        EXPECT_EQ(refusal(testing::encode_as(testing::plain_image(64, 64), format), MAX_UPLOAD_BYTES, 1), ACCEPTED);
        // The byte limit is on what was received.
        EXPECT_EQ(refusal(small + std::string(MAX_UPLOAD_BYTES + 1 - small.size(), '\0')), "图片不能超过 10 MB");
        EXPECT_EQ(refusal(small, small.size() - 1, 1), "图片不能超过 0 MB");
    }
}

TEST_F(ImageIntake, DamagedOrUnknownContainersAreBroken) {
    const std::string heic = testing::encode_as(testing::plain_image(160, 160), PhoneFormat::heic);
    const std::string tiff = testing::encode_as(testing::plain_image(160, 160), PhoneFormat::tiff);
    const std::string cases[] = {
        heic.substr(0, 40), heic.substr(0, heic.size() - 40), tiff.substr(0, 16),
        "\0\0\0\x18"
        "ftypisom\0\0\0\0isommp41"s +
            std::string(300, '\0'),  // a video, not a picture
    };
    for (const std::string& bytes : cases) EXPECT_EQ(refusal(bytes), BROKEN) << bytes.size();
}

// libvips without its HEIF module (or with it blocked) cannot read what it was
// given: the user is told which format this machine cannot read.
TEST_F(ImageIntake, AFormatWithoutADecoderHereIsNamed) {
    struct Case {
        PhoneFormat format;
        const char* loader;
    } cases[] = {{PhoneFormat::heic, "VipsForeignLoadHeif"},
                 {PhoneFormat::avif, "VipsForeignLoadHeif"},
                 {PhoneFormat::tiff, "VipsForeignLoadTiff"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::name_of(c.format));
        const std::string bytes = testing::encode_as(testing::plain_image(160, 160), c.format);
        vips_operation_block_set(c.loader, TRUE);
        const std::string answer = refusal(bytes);
        vips_operation_block_set(c.loader, FALSE);
        EXPECT_EQ(answer, "无法读取 "s + testing::name_of(c.format) + " 图片：本机缺少解码组件");
        EXPECT_EQ(refusal(bytes), ACCEPTED);
    }
}

}  // namespace
}  // namespace fotaro
