#include "core/image_check.h"

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fotaro {
namespace {

using namespace std::string_literals;

const std::string BROKEN = "文件不是有效图片或图片已损坏";
const std::string WRONG_FORMAT = "仅支持 JPG、PNG 和 WEBP 图片";
const std::string TOO_SMALL = "图片尺寸过小，宽高至少为 128 像素";
const std::string TOO_MANY_PIXELS = "图片像素过大，最多支持 4000 万像素";
const std::string ACCEPTED = "<accepted>";

// The refusal message, or ACCEPTED when the bytes pass.
std::string verdict(const std::string& bytes, std::size_t max_bytes = MAX_UPLOAD_BYTES) {
    try {
        validate_image_bytes(bytes, max_bytes);
    } catch (const InvalidImage& e) {
        return e.what();
    }
    return ACCEPTED;
}

// ---- hand-built bytes ---------------------------------------------------------

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be16(std::uint32_t v) { return {char(v >> 8), char(v)}; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string covered = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + covered + be32(static_cast<std::uint32_t>(crc));
}

std::string png_header(std::uint32_t width, std::uint32_t height, int depth = 8, int colour_type = 0) {
    return png_chunk("IHDR", be32(width) + be32(height) + char(depth) + char(colour_type) + "\0\0\0"s);
}

std::string zlib_compressed(const std::string& raw) {
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    out.resize(size);
    return out;
}

const std::string PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// A structurally complete PNG that claims any size: the pixel data is not
// decoded, so one short IDAT will do.
std::string png_of_size(std::uint32_t width, std::uint32_t height) {
    return PNG_SIGNATURE + png_header(width, height) + png_chunk("IDAT", zlib_compressed("\0\0\0\0"s)) +
           png_chunk("IEND", "");
}

std::string jpeg_of_size(std::uint32_t width, std::uint32_t height) {
    const std::string frame = "\x08"s + be16(height) + be16(width) + "\x01\x01\x11\x00"s;
    const std::string scan = "\x01\x01\x00\x00\x3f\x00"s;
    return "\xFF\xD8"s + "\xFF\xC0" + be16(2 + frame.size()) + frame + "\xFF\xDA" + be16(2 + scan.size()) + scan +
           "\x12\x34\xFF\x00\x56\xFF\xD0\x78\xFF\xD9"s;
}

std::string riff_chunk(const std::string& fourcc, const std::string& payload) {
    std::string chunk = fourcc + le32(static_cast<std::uint32_t>(payload.size())) + payload;
    if (payload.size() % 2 == 1) chunk += '\0';
    return chunk;
}

std::string riff_webp(const std::string& chunks) {
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}

std::string webp_lossless_of_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t bits = (width - 1) | (height - 1) << 14;
    return riff_webp(riff_chunk("VP8L", "\x2f" + le32(bits) + "\x00\x00\x00\x00"s));
}

std::uint32_t read_le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// ---- fixtures encoded by libvips -----------------------------------------------

void ensure_vips() {
    static const bool ready = [] {
        if (VIPS_INIT("fotaro_app_tests") != 0) throw std::runtime_error("libvips did not start");
        return true;
    }();
    (void)ready;
}

// A colour gradient with noise, so encoders produce real entropy-coded data.
vips::VImage photo(int width, int height, int bands = 3) {
    ensure_vips();
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage noise = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 25.0));
    vips::VImage rgb = vips::VImage::bandjoin(
        {xy[0] * (255.0 / width) + noise, xy[1] * (255.0 / height) - noise, (xy[0] + xy[1]) * 0.5 + noise});
    vips::VImage image = rgb.extract_band(0, vips::VImage::option()->set("n", bands < 3 ? bands : 3));
    if (bands == 4) image = image.bandjoin(200.0);
    const auto interpretation = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    return image.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", interpretation));
}

std::string encode(const vips::VImage& image, const char* suffix, vips::VOption* options = nullptr) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size, options);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

vips::VOption* opts() { return vips::VImage::option(); }

const std::string& png_fixture() {
    static const std::string bytes = encode(photo(300, 200), ".png");
    return bytes;
}
const std::string& jpeg_fixture() {
    static const std::string bytes = encode(photo(300, 200), ".jpg");
    return bytes;
}
const std::string& progressive_jpeg_fixture() {
    static const std::string bytes = encode(photo(300, 200), ".jpg", opts()->set("interlace", true));
    return bytes;
}
// libvips always writes the extended layout (VP8X first); the simple layout
// is the bare image chunk in its own RIFF container.
std::string simple_webp(const std::string& extended) {
    for (std::size_t pos = 12; pos + 8 <= extended.size();) {
        const std::string fourcc = extended.substr(pos, 4);
        const std::uint32_t size = read_le32(extended, pos + 4);
        if (fourcc == "VP8 " || fourcc == "VP8L") return riff_webp(riff_chunk(fourcc, extended.substr(pos + 8, size)));
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("webp without image chunk");
}

const std::string& webp_extended_fixture() {
    static const std::string bytes = encode(photo(300, 200), ".webp");
    return bytes;
}
const std::string& webp_lossy_fixture() {
    static const std::string bytes = simple_webp(webp_extended_fixture());
    return bytes;
}
const std::string& webp_lossless_fixture() {
    static const std::string bytes = simple_webp(encode(photo(300, 200), ".webp", opts()->set("lossless", true)));
    return bytes;
}
const std::string& webp_alpha_fixture() {
    static const std::string bytes = encode(photo(300, 200, 4), ".webp");
    return bytes;
}

std::string animated_webp(int width, int frame_height, int frames) {
    vips::VImage strip = photo(width, frame_height * frames).copy();
    strip.set("page-height", frame_height);
    return encode(strip, ".webp");
}

// ---- byte surgery --------------------------------------------------------------

std::string with_byte_flipped(std::string bytes, std::size_t at) {
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x5a);
    return bytes;
}

std::string with_le32_at(std::string bytes, std::size_t at, std::uint32_t value) {
    bytes.replace(at, 4, le32(value));
    return bytes;
}

// Offset of the named chunk's type field in a PNG.
std::size_t png_chunk_at(const std::string& png, const std::string& type) {
    const std::size_t at = png.find(type);
    if (at == std::string::npos) throw std::runtime_error("fixture lacks " + type);
    return at;
}

std::string pseudo_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// ---- the checks ------------------------------------------------------------------

TEST(ValidateImageBytes, RefusalsAreValidationErrors) {
    EXPECT_THROW(validate_image_bytes(""), InvalidValue);
    EXPECT_THROW(validate_image_bytes("not an image"), InvalidValue);
}

TEST(ValidateImageBytes, EncodedImagesPassWithFormatAndSize) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string format;
        int width;
        int height;
    };
    ensure_vips();
    const std::vector<Case> cases = {
        {"grey png at the smallest size", encode(photo(128, 128, 1), ".png"), "PNG", 128, 128},
        {"rgb png", png_fixture(), "PNG", 300, 200},
        {"rgba png", encode(photo(200, 150, 4), ".png"), "PNG", 200, 150},
        {"interlaced png", encode(photo(300, 200), ".png", opts()->set("interlace", true)), "PNG", 300, 200},
        {"16-bit png",
         encode(photo(160, 140).cast(VIPS_FORMAT_USHORT).copy(opts()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
                ".png"),
         "PNG", 160, 140},
        {"baseline jpeg", jpeg_fixture(), "JPEG", 300, 200},
        {"progressive jpeg", progressive_jpeg_fixture(), "JPEG", 300, 200},
        {"jpeg with restart markers", encode(photo(300, 200), ".jpg", opts()->set("restart_interval", 2)), "JPEG", 300,
         200},
        {"grey jpeg", encode(photo(129, 400, 1), ".jpg"), "JPEG", 129, 400},
        {"lossy webp", webp_lossy_fixture(), "WEBP", 300, 200},
        {"extended lossy webp", webp_extended_fixture(), "WEBP", 300, 200},
        {"lossless webp", webp_lossless_fixture(), "WEBP", 300, 200},
        {"lossy webp with alpha", webp_alpha_fixture(), "WEBP", 300, 200},
        {"animated webp", animated_webp(200, 160, 3), "WEBP", 200, 160},
        {"png with bytes after IEND", png_fixture() + "trailer", "PNG", 300, 200},
        {"jpeg with bytes after EOI", jpeg_fixture() + "trailer", "JPEG", 300, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info;
        ASSERT_NO_THROW(info = validate_image_bytes(c.bytes));
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
    }
}

// The fixtures above must really exercise the paths their names claim.
TEST(ValidateImageBytes, FixturesHaveTheClaimedStructure) {
    EXPECT_EQ(encode(photo(200, 150, 4), ".png")[25], 6) << "colour type RGBA";
    const std::string& progressive = progressive_jpeg_fixture();
    EXPECT_NE(progressive.find("\xFF\xC2"), std::string::npos) << "progressive frame";
    EXPECT_NE(progressive.find("\xFF\xDA"), progressive.rfind("\xFF\xDA")) << "several scans";
    EXPECT_NE(encode(photo(300, 200), ".jpg", opts()->set("restart_interval", 2)).find("\xFF\xD0"), std::string::npos);
    EXPECT_EQ(webp_lossy_fixture().substr(12, 4), "VP8 ");
    EXPECT_EQ(webp_lossless_fixture().substr(12, 4), "VP8L");
    EXPECT_EQ(webp_extended_fixture().substr(12, 4), "VP8X");
    EXPECT_EQ(webp_alpha_fixture().substr(12, 4), "VP8X");
    EXPECT_NE(webp_alpha_fixture().find("ALPH"), std::string::npos);
    EXPECT_NE(animated_webp(200, 160, 3).find("ANMF"), std::string::npos);
}

TEST(ValidateImageBytes, SideAndPixelLimitsHoldForEveryFormat) {
    struct Maker {
        const char* format;
        std::string (*make)(std::uint32_t, std::uint32_t);
    };
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::string expected;
    };
    const Maker makers[] = {{"PNG", png_of_size}, {"JPEG", jpeg_of_size}, {"WEBP", webp_lossless_of_size}};
    const Case cases[] = {
        {128, 128, ACCEPTED},          {127, 4000, TOO_SMALL},        {4000, 127, TOO_SMALL},
        {127, 127, TOO_SMALL},         {8000, 5000, ACCEPTED},        {5000, 8000, ACCEPTED},
        {8001, 5000, TOO_MANY_PIXELS}, {5000, 8001, TOO_MANY_PIXELS}, {128, 312501, TOO_MANY_PIXELS},
    };
    for (const Maker& maker : makers) {
        for (const Case& c : cases) {
            if (c.height > 16384 && maker.make == webp_lossless_of_size) continue;  // beyond the WEBP format
            if (c.height > 65535 && maker.make == jpeg_of_size) continue;
            SCOPED_TRACE(std::string(maker.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
            const std::string bytes = maker.make(c.width, c.height);
            EXPECT_EQ(verdict(bytes), c.expected);
            if (c.expected == ACCEPTED) {
                const ImageInfo info = validate_image_bytes(bytes);
                EXPECT_EQ(info.format, maker.format);
                EXPECT_EQ(info.width, static_cast<int>(c.width));
                EXPECT_EQ(info.height, static_cast<int>(c.height));
            }
        }
    }
    EXPECT_EQ(verdict(encode(photo(127, 4000), ".png")), TOO_SMALL);
}

TEST(ValidateImageBytes, SizeLimitIsCheckedBeforeTheFormat) {
    struct Case {
        std::string name;
        std::size_t length;
        std::size_t max_bytes;
        std::string expected;
    };
    // GIF content: a refusal with the format message shows the size step passed.
    const Case cases[] = {
        {"upload limit exactly", MAX_UPLOAD_BYTES, MAX_UPLOAD_BYTES, WRONG_FORMAT},
        {"upload limit plus one", MAX_UPLOAD_BYTES + 1, MAX_UPLOAD_BYTES, "图片不能超过 10 MB"},
        {"result limit exactly", MAX_RESULT_BYTES, MAX_RESULT_BYTES, WRONG_FORMAT},
        {"result limit plus one", MAX_RESULT_BYTES + 1, MAX_RESULT_BYTES, "图片不能超过 64 MB"},
        {"megabytes rounded down", 3 * 1048576 + 6, 3 * 1048576 + 5, "图片不能超过 3 MB"},
        {"result-sized file under the upload limit", MAX_UPLOAD_BYTES + 1, MAX_RESULT_BYTES, WRONG_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "GIF89a";
        bytes.resize(c.length, '\x01');
        EXPECT_EQ(verdict(bytes, c.max_bytes), c.expected);
    }
}

TEST(ValidateImageBytes, ValidImageAtExactlyTheUploadLimitPasses) {
    const std::string head = PNG_SIGNATURE + png_header(640, 480) + png_chunk("IDAT", zlib_compressed("\0"s));
    const std::string end = png_chunk("IEND", "");
    const std::size_t padding = MAX_UPLOAD_BYTES - head.size() - end.size() - 12;
    const std::string exact = head + png_chunk("prVt", std::string(padding, 'x')) + end;
    ASSERT_EQ(exact.size(), MAX_UPLOAD_BYTES);
    EXPECT_EQ(verdict(exact), ACCEPTED);
    const std::string over = head + png_chunk("prVt", std::string(padding + 1, 'x')) + end;
    EXPECT_EQ(verdict(over), "图片不能超过 10 MB");
}

TEST(ValidateImageBytes, OtherImageFormatsGetTheFormatMessage) {
    const std::string gif =
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;"s;
    // 2x2 24-bit BMP: file header, BITMAPINFOHEADER, two padded rows.
    const std::string bmp = "BM"s + le32(70) + le32(0) + le32(54) + le32(40) + le32(2) + le32(2) + "\x01\x00\x18\x00"s +
                            le32(0) + le32(16) + le32(2835) + le32(2835) + le32(0) + le32(0) + std::string(16, '\x7f');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gif89a", gif},
        {"gif87a", "GIF87a" + gif.substr(6)},
        {"bmp", bmp},
        {"tiff", encode(photo(200, 200), ".tif")},
        {"bigtiff", encode(photo(200, 200), ".tif", opts()->set("bigtiff", true))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(verdict(bytes), WRONG_FORMAT);
    }
}

// What photo intake converts, told from the first bytes alone.
TEST(ValidateImageBytes, ConvertibleFormatsAreToldByTheirFirstBytes) {
    auto ftyp = [](const std::string& major, const std::string& compatible) {
        return be32(static_cast<std::uint32_t>(16 + compatible.size())) + "ftyp" + major + "\0\0\0\0"s + compatible +
               std::string(32, '\0');
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ftyp("heic", "mif1heic"), "HEIC"},
        {ftyp("mif1", "mif1miafMiHEheic"), "HEIC"},
        {ftyp("heix", ""), "HEIC"},
        {ftyp("hevc", "msf1"), "HEIC"},
        {ftyp("avif", "mif1miaf"), "AVIF"},
        {ftyp("mif1", "avifmiaf"), "AVIF"},
        {ftyp("avis", "msf1"), "AVIF"},
        {ftyp("mif1", "miaf"), "HEIF"},
        {ftyp("msf1", ""), "HEIF"},
        {ftyp("isom", "isommp41"), ""},
        {ftyp("mp42", "heix").substr(0, 19), ""},             // the brand lies past the data
        {"\0\0\0\x08ftypheic"s + std::string(32, '\0'), ""},  // a box too short to hold its brand
        {"II*\0"s + le32(8), "TIFF"},
        {"MM\0*"s + be32(8), "TIFF"},
        {"II+\0"s + le32(8), ""},  // BigTIFF
        {"MM*\0"s + be32(8), ""},
        {"", ""},
    };
    for (const auto& [bytes, format] : cases) EXPECT_EQ(convertible_format_of(bytes), format) << bytes.substr(0, 24);
}

// Which files a launch may take as a photo: any image this program recognises,
// including those the intake then refuses by name; never text or other data.
TEST(ValidateImageBytes, StartsLikeImageKnowsImagesByTheirFirstBytes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {png_fixture().substr(0, 16), true},
        {"\xFF\xD8\xFF\xE0"s, true},
        {"RIFF"s + le32(100) + "WEBPVP8 ", true},
        {"II*\0"s + le32(8), true},
        {be32(24) + "ftypheic\0\0\0\0mif1heic" + std::string(8, '\0'), true},
        {"GIF89a", true},
        {"BM", true},
        {"RIFF"s + le32(100) + "WAVEfmt ", false},
        {"\x89PNX\r\n", false},
        {"# notes about the customer\n", false},
        {"%PDF-1.7", false},
        {"", false},
    };
    for (const auto& [bytes, image] : cases) EXPECT_EQ(starts_like_image(bytes), image) << bytes.substr(0, 12);
}

TEST(ValidateImageBytes, DamagedOrUnknownContentIsRefusedAsBroken) {
    const std::string& png = png_fixture();
    const std::size_t idat = png_chunk_at(png, "IDAT");
    const std::size_t idat_length = read_be32(png, idat - 4);
    const std::string& jpeg = jpeg_fixture();
    const std::string& lossy = webp_lossy_fixture();
    const std::string& lossless = webp_lossless_fixture();
    const std::string& alpha = webp_alpha_fixture();
    const std::string iend = png_chunk("IEND", "");
    std::string animated = animated_webp(200, 160, 3);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"png cut in half", png.substr(0, png.size() / 2)},
        {"png missing its last byte", png.substr(0, png.size() - 1)},
        {"png without IEND", png.substr(0, png.size() - iend.size())},
        {"png with a flipped IDAT CRC byte", with_byte_flipped(png, idat + 4 + idat_length + 1)},
        {"png with a flipped IDAT data byte", with_byte_flipped(png, idat + 4 + idat_length / 2)},
        {"png with a flipped IHDR CRC byte", with_byte_flipped(png, 30)},
        {"png with an IDAT length past the end", png.substr(0, idat - 4) + be32(0x7ffffff0) + png.substr(idat)},
        {"png without IDAT", PNG_SIGNATURE + png_header(300, 200) + iend},
        {"png with an impossible bit depth",
         PNG_SIGNATURE + png_header(300, 200, 4, 2) + png_chunk("IDAT", zlib_compressed("\0"s)) + iend},
        {"png with a second IHDR", PNG_SIGNATURE + png_header(300, 200) + png_header(300, 200) +
                                       png_chunk("IDAT", zlib_compressed("\0"s)) + iend},
        {"png with a non-letter chunk type", PNG_SIGNATURE + png_header(300, 200) + png_chunk("ID1T", "x") +
                                                 png_chunk("IDAT", zlib_compressed("\0"s)) + iend},
        {"png signature only", PNG_SIGNATURE},
        {"png magic cut short", "\x89PNG"},
        {"jpeg without EOI", jpeg.substr(0, jpeg.size() - 2)},
        {"progressive jpeg without EOI", progressive_jpeg_fixture().substr(0, progressive_jpeg_fixture().size() - 2)},
        {"jpeg ending in a cut-short segment", jpeg.substr(0, jpeg.size() - 2) + "\xFF\xC4\x00\x40\x01"s},
        {"jpeg cut in the scan", jpeg.substr(0, jpeg.size() * 2 / 3)},
        {"jpeg with a segment length past the end", jpeg.substr(0, 4) + "\xFF\xFF" + jpeg.substr(6)},
        {"jpeg without a frame", "\xFF\xD8\xFF\xD9"},
        {"jpeg scan before its frame",
         "\xFF\xD8\xFF\xDA\x00\x08\x01\x01\x00\x00\x3f\x00\x12\xFF\xD9"s + jpeg_of_size(300, 200).substr(2)},
        {"jpeg with a second SOI", jpeg.substr(0, jpeg.size() - 2) + "\xFF\xD8\xFF\xD9"},
        {"jpeg magic only", "\xFF\xD8\xFF"},
        {"webp with a RIFF size past the end", with_le32_at(lossy, 4, read_le32(lossy, 4) + 100)},
        {"webp with a VP8 chunk size past the end", with_le32_at(lossy, 16, read_le32(lossy, 16) + 2)},
        {"webp with a VP8L chunk size too small", with_le32_at(lossless, 16, read_le32(lossless, 16) - 10)},
        {"webp cut in half", lossy.substr(0, lossy.size() / 2)},
        {"webp with a damaged VP8 start code", with_byte_flipped(lossy, 23)},
        {"webp with a damaged VP8L signature", with_byte_flipped(lossless, 20)},
        {"webp with an unknown VP8L version", with_byte_flipped(lossless, 24)},
        {"animated webp with a frame beyond the canvas", animated.replace(24, 3, "\x95\x00\x00"s)},
        {"webp whose canvas disagrees with its image", with_byte_flipped(alpha, 24)},
        {"webp header only", "RIFF\x04\x00\x00\x00WEBP"s},
        {"riff wave", "RIFF" + le32(28) + "WAVEfmt " + le32(16) + std::string(16, '\x01')},
        {"pseudo-random bytes", pseudo_random_bytes(5000)},
        {"text", "hello, this is no picture"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(verdict(bytes), BROKEN);
    }
}

TEST(ValidateImageBytes, StepsRunInOrder) {
    const std::string broken_huge = with_byte_flipped(png_of_size(8001, 5000), 30);
    const std::string broken_tiny = png_of_size(100, 100).substr(0, 40);
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t max_bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty before anything", "", 0, "图片内容为空"},
        {"size before format", "GIF89a" + std::string(100, '\0'), 50, "图片不能超过 0 MB"},
        {"size before integrity", png_fixture(), png_fixture().size() - 1, "图片不能超过 0 MB"},
        {"side before integrity", broken_tiny, MAX_UPLOAD_BYTES, TOO_SMALL},
        {"pixels before integrity", broken_huge, MAX_UPLOAD_BYTES, TOO_MANY_PIXELS},
        {"side before pixels", png_of_size(100, 400000), MAX_UPLOAD_BYTES, TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.bytes, c.max_bytes), c.expected);
    }
}

}  // namespace
}  // namespace fotaro
