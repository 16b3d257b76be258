// PNG writing: small images in one deflate pass, large ones in bands deflated
// in parallel and joined into one zlib stream (here forced on small images,
// up to more bands than rows). Either way the file decodes to the same pixels
// and its zlib stream (Adler-32 included) checks out.
#include "core/png_writer.h"

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace fotaro {
namespace {

// A gradient with seeded noise, so that rows differ and compress unevenly.
std::vector<unsigned char> photo_like(int width, int height, int bands) {
    std::mt19937 engine(41);
    std::uniform_int_distribution<int> noise(0, 24);
    std::vector<unsigned char> pixels(std::size_t(width) * height * bands);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::size_t pixel = i / bands;
        pixels[i] = static_cast<unsigned char>((pixel % width) * 200 / width + noise(engine));
    }
    return pixels;
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24 |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8 | static_cast<unsigned char>(bytes[at + 3]);
}

// The IDAT chunks' data laid end to end.
std::string zlib_stream(const std::string& png) {
    std::string stream;
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const std::uint32_t length = be32(png, at);
        if (png.compare(at + 4, 4, "IDAT") == 0) stream += png.substr(at + 8, length);
        at += 12 + length;
    }
    return stream;
}

// The PNG decodes to the pixels, and its zlib stream (Adler-32 included)
// inflates to the filtered rows' length.
void expect_decodes_to(const std::string& png, const std::vector<unsigned char>& pixels, int width, int height,
                       int bands) {
    const std::string stream = zlib_stream(png);
    std::vector<unsigned char> inflated((std::size_t(width) * bands + 1) * height);
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size()), Z_OK);
    EXPECT_EQ(size, inflated.size());

    const vips::VImage decoded = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    ASSERT_EQ(decoded.width(), width);
    ASSERT_EQ(decoded.height(), height);
    ASSERT_EQ(decoded.bands(), bands);
    std::size_t length = 0;
    void* memory = decoded.write_to_memory(&length);
    ASSERT_EQ(length, pixels.size());
    EXPECT_EQ(std::memcmp(memory, pixels.data(), length), 0);
    g_free(memory);
}

TEST(PngWriter, OnePassAndBandedImagesDecodeToTheirPixels) {
    ASSERT_EQ(VIPS_INIT("fotaro_core_tests"), 0);
    struct Case {
        int width, height, bands;
        std::size_t parts;  // 0: encode_png's own choice
    };
    for (const Case& c : {Case{40, 30, 1, 0}, Case{33, 17, 2, 0}, Case{64, 48, 3, 0}, Case{20, 20, 4, 0},
                          Case{300, 200, 3, 1}, Case{300, 201, 3, 4}, Case{257, 130, 4, 3}, Case{50, 3, 1, 5}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.bands) +
                     " in " + std::to_string(c.parts) + " bands");
        const std::vector<unsigned char> pixels = photo_like(c.width, c.height, c.bands);
        const PixelView view{pixels.data(), c.width, c.height, c.bands};
        const std::string png =
            c.parts == 0 ? encode_png(view) : detail::encode_png_in_bands(view, Resolution{300, 300}, 5, c.parts);
        expect_decodes_to(png, pixels, c.width, c.height, c.bands);
    }
}

}  // namespace
}  // namespace fotaro
