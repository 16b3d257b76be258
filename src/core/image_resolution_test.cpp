#include "core/image_resolution.h"

#include "core/png_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace fotaro {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

const std::vector<unsigned char> PIXELS(4 * 4 * 3, 128);

std::string png(std::optional<Resolution> dpi) { return encode_png({PIXELS.data(), 4, 4, 3}, dpi); }

// A minimal JPEG header: SOI, the given segments, then SOS.
std::string jpeg(const std::string& segments) { return "\xFF\xD8"s + segments + "\xFF\xDA\x00\x02"s; }

std::string segment(unsigned char marker, const std::string& body) {
    const std::size_t length = body.size() + 2;
    return "\xFF"s + char(marker) + char(length >> 8) + char(length & 0xFF) + body;
}

std::string jfif(unsigned char unit, int x, int y) {
    return segment(
        0xE0, "JFIF\0\x01\x01"s + char(unit) + char(x >> 8) + char(x & 0xFF) + char(y >> 8) + char(y & 0xFF) + "\0\0"s);
}

// EXIF with X/Y resolution rationals and a unit, little-endian.
std::string exif(std::uint32_t x, std::uint32_t y, std::uint16_t unit) {
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
        return s;
    };
    std::string t = "II*\0"s + le(8, 4) + le(3, 2);
    const std::uint32_t data = 8 + 2 + 3 * 12 + 4;
    t += le(0x011A, 2) + le(5, 2) + le(1, 4) + le(data, 4);
    t += le(0x011B, 2) + le(5, 2) + le(1, 4) + le(data + 8, 4);
    t += le(0x0128, 2) + le(3, 2) + le(1, 4) + le(unit, 4);
    t += le(0, 4) + le(x, 4) + le(1, 4) + le(y, 4) + le(1, 4);
    return "Exif\0\0"s + t;
}

TEST(ImageResolution, ReadsWhatTheFileStores) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::pair<double, double>> dpi;
    } cases[] = {
        {"png 300", png(Resolution{300, 300}), std::pair{11811 * 0.0254, 11811 * 0.0254}},
        {"png none", png(std::nullopt), std::nullopt},
        {"jfif dpi", jpeg(jfif(1, 300, 200)), std::pair{300.0, 200.0}},
        {"jfif dots/cm", jpeg(jfif(2, 100, 100)), std::pair{254.0, 254.0}},
        {"jfif aspect only", jpeg(jfif(0, 1, 1)), std::nullopt},
        {"jfif aspect, exif", jpeg(jfif(0, 1, 1) + segment(0xE1, exif(96, 96, 2))), std::pair{96.0, 96.0}},
        {"jfif wins over exif", jpeg(jfif(1, 300, 300) + segment(0xE1, exif(72, 72, 2))), std::pair{300.0, 300.0}},
        {"exif cm", jpeg(segment(0xE1, exif(100, 50, 3))), std::pair{254.0, 127.0}},
        {"exif unit none", jpeg(segment(0xE1, exif(100, 50, 1))), std::nullopt},
        {"no header", jpeg(""), std::nullopt},
        {"cut short", jpeg(jfif(1, 300, 300)).substr(0, 10), std::nullopt},
        {"webp exif",
         "RIFF\0\0\0\0WEBPEXIF"s + char(exif(72, 72, 2).size() - 6) + "\0\0\0"s + exif(72, 72, 2).substr(6),
         std::pair{72.0, 72.0}},
        {"text", "hello", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto dpi = read_stored_resolution(c.bytes);
        ASSERT_EQ(dpi.has_value(), c.dpi.has_value()) << c.name;
        if (!dpi) continue;
        EXPECT_NEAR(dpi->x, c.dpi->first, 1e-9) << c.name;
        EXPECT_NEAR(dpi->y, c.dpi->second, 1e-9) << c.name;
    }
}

TEST(ImageResolution, PngWriterStoresPixelsPerMetre) {
    const std::string bytes = png(Resolution{300, 72});
    const std::size_t at = bytes.find("pHYs");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.substr(at + 4, 9), "\x00\x00\x2e\x23\x00\x00\x0b\x13\x01"s);  // 11811, 2835, metre
}

TEST(ImageResolution, JfifDensityReplacesTheLeadingJfifSegment) {
    const std::string plain = jpeg(jfif(0, 1, 1) + segment(0xE1, exif(72, 72, 2)));
    const std::string dense = with_jfif_density(plain, {300, 299.6});
    EXPECT_EQ(dense, jpeg(jfif(1, 300, 300) + segment(0xE1, exif(72, 72, 2))));
    EXPECT_EQ(with_jfif_density(jpeg(""), {96, 96}), jpeg(jfif(1, 96, 96)));
    EXPECT_EQ(with_jfif_density(jpeg(""), {0, 1e9}), jpeg(jfif(1, 1, 65535)));
    EXPECT_THROW(with_jfif_density("GIF89a", {96, 96}), std::invalid_argument);
}

}  // namespace
}  // namespace fotaro
