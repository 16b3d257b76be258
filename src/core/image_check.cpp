#include "core/image_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace fotaro {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view EMPTY_MESSAGE = "图片内容为空";
constexpr std::string_view FORMAT_MESSAGE = "仅支持 JPG、PNG 和 WEBP 图片";
constexpr std::string_view TOO_SMALL_MESSAGE = "图片尺寸过小，宽高至少为 128 像素";

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

[[noreturn]] void refuse(std::string_view message) { throw InvalidImage(std::string(message)); }

// ---- byte access -------------------------------------------------------------

std::uint32_t byte_at(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }
std::uint32_t be16(std::string_view d, std::size_t i) { return byte_at(d, i) << 8 | byte_at(d, i + 1); }
std::uint32_t be32(std::string_view d, std::size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }
std::uint32_t le16(std::string_view d, std::size_t i) { return byte_at(d, i) | byte_at(d, i + 1) << 8; }
std::uint32_t le24(std::string_view d, std::size_t i) { return le16(d, i) | byte_at(d, i + 2) << 16; }
std::uint32_t le32(std::string_view d, std::size_t i) { return le24(d, i) | byte_at(d, i + 3) << 24; }

// ---- PNG: signature, IHDR, CRC-checked chunks up to IEND ---------------------

constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n"sv;
constexpr std::uint32_t PNG_MAX_LENGTH = 0x7fffffff;

struct PngChunk {
    std::string_view type;
    std::string_view data;
};

bool is_png(std::string_view d) { return d.starts_with(PNG_SIGNATURE); }

bool is_png_chunk_type(std::string_view type) {
    return std::all_of(type.begin(), type.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Reads the chunk at pos and moves past it; nullopt when it is cut short,
// oversized, misnamed or its CRC does not match.
std::optional<PngChunk> read_png_chunk(std::string_view d, std::size_t& pos) {
    if (d.size() - pos < 12) return std::nullopt;
    const std::uint32_t length = be32(d, pos);
    if (length > PNG_MAX_LENGTH || length > d.size() - pos - 12) return std::nullopt;
    const PngChunk chunk{d.substr(pos + 4, 4), d.substr(pos + 8, length)};
    const auto* covered = reinterpret_cast<const Bytef*>(d.data() + pos + 4);
    if (crc32_z(0, covered, 4 + std::size_t{length}) != be32(d, pos + 8 + length)) return std::nullopt;
    if (!is_png_chunk_type(chunk.type)) return std::nullopt;
    pos += 12 + std::size_t{length};
    return chunk;
}

std::optional<Size> png_size(std::string_view d) {
    if (d.size() < PNG_SIGNATURE.size() + 8 + 13 || be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") {
        return std::nullopt;
    }
    return Size{be32(d, 16), be32(d, 20)};
}

bool is_png_bit_depth_allowed(std::uint32_t colour_type, std::uint32_t depth) {
    switch (colour_type) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

bool is_png_header_valid(std::string_view ihdr) {
    if (ihdr.size() != 13) return false;
    const std::uint32_t width = be32(ihdr, 0);
    const std::uint32_t height = be32(ihdr, 4);
    return width >= 1 && width <= PNG_MAX_LENGTH && height >= 1 && height <= PNG_MAX_LENGTH &&
           is_png_bit_depth_allowed(byte_at(ihdr, 9), byte_at(ihdr, 8)) && byte_at(ihdr, 10) == 0 &&
           byte_at(ihdr, 11) == 0 && byte_at(ihdr, 12) <= 1;
}

// Bytes after IEND are ignored, as PNG decoders do.
bool png_is_intact(std::string_view d) {
    std::size_t pos = PNG_SIGNATURE.size();
    const auto header = read_png_chunk(d, pos);
    if (!header || header->type != "IHDR" || !is_png_header_valid(header->data)) return false;
    bool has_data = false;
    while (const auto chunk = read_png_chunk(d, pos)) {
        if (chunk->type == "IHDR") return false;
        if (chunk->type == "IDAT") has_data = true;
        if (chunk->type == "IEND") return has_data && chunk->data.empty();
    }
    return false;
}

// ---- JPEG: marker segments, entropy-coded scans, EOI --------------------------

constexpr std::uint32_t JPEG_SOI = 0xD8;
constexpr std::uint32_t JPEG_EOI = 0xD9;
constexpr std::uint32_t JPEG_SOS = 0xDA;

struct JpegSegment {
    std::uint32_t marker = 0;
    std::string_view payload;
};

bool is_jpeg(std::string_view d) { return d.starts_with("\xFF\xD8\xFF"sv); }

bool is_jpeg_restart(std::uint32_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Markers without a length field: TEM, RSTn, SOI, EOI.
bool is_jpeg_standalone(std::uint32_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9); }

// SOF0..SOF15; C4 (DHT), C8 (JPG) and CC (DAC) share the range but are not frames.
bool is_jpeg_frame(std::uint32_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Reads the marker segment at pos (after any 0xFF fill bytes) and moves past it.
std::optional<JpegSegment> read_jpeg_segment(std::string_view d, std::size_t& pos) {
    if (pos >= d.size() || byte_at(d, pos) != 0xFF) return std::nullopt;
    while (pos < d.size() && byte_at(d, pos) == 0xFF) ++pos;
    if (pos >= d.size()) return std::nullopt;
    const std::uint32_t marker = byte_at(d, pos++);
    if (marker == 0x00) return std::nullopt;
    if (is_jpeg_standalone(marker)) return JpegSegment{marker, {}};
    if (d.size() - pos < 2) return std::nullopt;
    const std::size_t length = be16(d, pos);
    if (length < 2 || length > d.size() - pos) return std::nullopt;
    const JpegSegment segment{marker, d.substr(pos + 2, length - 2)};
    pos += length;
    return segment;
}

// Frame header: precision, height, width, component count, 3 bytes per component.
std::optional<Size> jpeg_frame_size(std::string_view frame) {
    if (frame.size() < 6) return std::nullopt;
    const std::size_t components = byte_at(frame, 5);
    if (components == 0 || frame.size() != 6 + 3 * components) return std::nullopt;
    return Size{be16(frame, 3), be16(frame, 1)};
}

// Scan header: component count (1..4), 2 bytes per component, Ss, Se, Ah/Al.
bool is_jpeg_scan_header_valid(std::string_view scan) {
    if (scan.empty()) return false;
    const std::size_t components = byte_at(scan, 0);
    return components >= 1 && components <= 4 && scan.size() == 1 + 2 * components + 3;
}

// Skips entropy-coded data starting at pos, where stuffed 0xFF00 bytes and
// restart markers belong to the data. Gives the offset of the marker that ends
// the scan, or npos when the data runs to the end of the file.
std::size_t skip_jpeg_entropy_data(std::string_view d, std::size_t pos) {
    while (pos < d.size()) {
        const void* hit = std::memchr(d.data() + pos, 0xFF, d.size() - pos);
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - d.data());
        if (at + 1 >= d.size()) break;
        const std::uint32_t next = byte_at(d, at + 1);
        if (next == 0x00 || is_jpeg_restart(next)) {
            pos = at + 2;
        } else if (next == 0xFF) {
            pos = at + 1;  // fill byte; the marker follows
        } else {
            return at;
        }
    }
    return std::string_view::npos;
}

std::optional<Size> jpeg_size(std::string_view d) {
    std::size_t pos = 2;
    while (const auto segment = read_jpeg_segment(d, pos)) {
        if (is_jpeg_frame(segment->marker)) return jpeg_frame_size(segment->payload);
        if (segment->marker == JPEG_SOS || segment->marker == JPEG_EOI || segment->marker == JPEG_SOI) break;
    }
    return std::nullopt;
}

// Progressive files carry several scans, with tables between them. Bytes after
// EOI are ignored, as JPEG decoders do.
bool jpeg_is_intact(std::string_view d) {
    std::size_t pos = 2;
    bool has_frame = false;
    bool has_scan = false;
    while (const auto segment = read_jpeg_segment(d, pos)) {
        if (segment->marker == JPEG_EOI) return has_scan;
        if (segment->marker == JPEG_SOI) return false;
        if (is_jpeg_frame(segment->marker)) {
            if (!jpeg_frame_size(segment->payload)) return false;
            has_frame = true;
        } else if (segment->marker == JPEG_SOS) {
            if (!has_frame || !is_jpeg_scan_header_valid(segment->payload)) return false;
            has_scan = true;
            pos = skip_jpeg_entropy_data(d, pos);
            if (pos == std::string_view::npos) return false;
        }
    }
    return false;
}

// ---- WEBP: RIFF container, chunk sizes, VP8 / VP8L / VP8X headers -------------

constexpr std::size_t RIFF_HEADER_SIZE = 12;  // "RIFF", size, "WEBP"
constexpr std::size_t RIFF_CHUNK_HEADER_SIZE = 8;
constexpr std::uint32_t VP8X_ANIMATION_FLAG = 0x02;

struct RiffChunk {
    std::string_view fourcc;
    std::string_view payload;
};

bool is_webp(std::string_view d) {
    return d.size() >= RIFF_HEADER_SIZE && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP";
}

// Splits an area that must consist of whole chunks; nullopt when a size does
// not fit. Chunks are padded to even sizes; the last one may omit its pad.
std::optional<std::vector<RiffChunk>> split_riff_chunks(std::string_view area) {
    std::vector<RiffChunk> chunks;
    std::size_t pos = 0;
    while (pos < area.size()) {
        if (area.size() - pos < RIFF_CHUNK_HEADER_SIZE) return std::nullopt;
        const std::size_t size = le32(area, pos + 4);
        if (size > area.size() - pos - RIFF_CHUNK_HEADER_SIZE) return std::nullopt;
        chunks.push_back({area.substr(pos, 4), area.substr(pos + RIFF_CHUNK_HEADER_SIZE, size)});
        pos = std::min(pos + RIFF_CHUNK_HEADER_SIZE + size + (size & 1), area.size());
    }
    return chunks;
}

// Lossy key frame: frame tag (key frame, profile 0..3, shown, first partition
// size), start code 9d 01 2a, then 14-bit width and height.
std::optional<Size> vp8_size(std::string_view p) {
    if (p.size() < 10) return std::nullopt;
    const std::uint32_t tag = le24(p, 0);
    const bool key_frame = (tag & 1) == 0;
    const std::uint32_t profile = (tag >> 1) & 7;
    const bool shown = ((tag >> 4) & 1) != 0;
    const std::uint32_t first_partition = tag >> 5;
    if (!key_frame || profile > 3 || !shown || first_partition >= p.size()) return std::nullopt;
    if (p.substr(3, 3) != "\x9d\x01\x2a"sv) return std::nullopt;
    const Size size{le16(p, 6) & 0x3fff, le16(p, 8) & 0x3fff};
    if (size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

// Lossless: signature 0x2f, 14-bit width-1 and height-1, alpha bit, version 0.
std::optional<Size> vp8l_size(std::string_view p) {
    if (p.size() < 5 || byte_at(p, 0) != 0x2f) return std::nullopt;
    const std::uint32_t bits = le32(p, 1);
    if ((bits >> 29) != 0) return std::nullopt;
    return Size{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
}

// Extended header: flags, 3 reserved bytes, 24-bit canvas width-1 and height-1.
std::optional<Size> vp8x_size(std::string_view p) {
    if (p.size() != 10) return std::nullopt;
    return Size{le24(p, 4) + 1, le24(p, 7) + 1};
}

std::optional<Size> webp_bitstream_size(const RiffChunk& chunk) {
    if (chunk.fourcc == "VP8 ") return vp8_size(chunk.payload);
    if (chunk.fourcc == "VP8L") return vp8l_size(chunk.payload);
    return std::nullopt;
}

std::optional<Size> webp_size(std::string_view d) {
    if (d.size() < RIFF_HEADER_SIZE + RIFF_CHUNK_HEADER_SIZE) return std::nullopt;
    const std::size_t start = RIFF_HEADER_SIZE + RIFF_CHUNK_HEADER_SIZE;
    const std::size_t size = std::min<std::size_t>(le32(d, RIFF_HEADER_SIZE + 4), d.size() - start);
    const RiffChunk first{d.substr(RIFF_HEADER_SIZE, 4), d.substr(start, size)};
    if (first.fourcc == "VP8X") return vp8x_size(first.payload);
    return webp_bitstream_size(first);
}

// The image data of a still picture or an animation frame: a valid VP8 or VP8L
// chunk, possibly after ALPH and unknown chunks.
std::optional<Size> find_webp_bitstream(const std::vector<RiffChunk>& chunks) {
    for (const RiffChunk& chunk : chunks) {
        if (chunk.fourcc == "VP8 " || chunk.fourcc == "VP8L") return webp_bitstream_size(chunk);
    }
    return std::nullopt;
}

// ANMF: 24-bit x/2, y/2, width-1, height-1, duration, flags; then frame chunks.
bool is_webp_frame_valid(std::string_view anmf, Size canvas) {
    if (anmf.size() < 16) return false;
    const std::uint64_t right = 2 * std::uint64_t{le24(anmf, 0)} + le24(anmf, 6) + 1;
    const std::uint64_t bottom = 2 * std::uint64_t{le24(anmf, 3)} + le24(anmf, 9) + 1;
    if (right > canvas.width || bottom > canvas.height) return false;
    const auto chunks = split_riff_chunks(anmf.substr(16));
    return chunks && find_webp_bitstream(*chunks);
}

bool is_webp_animation_valid(const std::vector<RiffChunk>& chunks, Size canvas) {
    bool has_animation_header = false;
    bool has_frame = false;
    for (const RiffChunk& chunk : chunks) {
        if (chunk.fourcc == "ANIM") has_animation_header = chunk.payload.size() >= 6;
        if (chunk.fourcc == "ANMF") {
            if (!is_webp_frame_valid(chunk.payload, canvas)) return false;
            has_frame = true;
        }
    }
    return has_animation_header && has_frame;
}

// Bytes after the RIFF chunk are ignored, as WEBP decoders do; a RIFF size
// beyond the data means the file was cut short.
bool webp_is_intact(std::string_view d) {
    const std::size_t riff_size = le32(d, 4);
    if (riff_size < 4 || riff_size > d.size() - 8) return false;
    const auto chunks = split_riff_chunks(d.substr(RIFF_HEADER_SIZE, riff_size - 4));
    if (!chunks || chunks->empty()) return false;
    const RiffChunk& first = chunks->front();
    if (first.fourcc != "VP8X") return webp_bitstream_size(first).has_value();

    const auto canvas = vp8x_size(first.payload);
    if (!canvas) return false;
    if ((byte_at(first.payload, 0) & VP8X_ANIMATION_FLAG) != 0) return is_webp_animation_valid(*chunks, *canvas);
    const auto image = find_webp_bitstream(*chunks);
    return image && image->width == canvas->width && image->height == canvas->height;
}

// ---- formats converted at intake: HEIF family and TIFF -------------------------

// Brands of HEIF and AVIF ftyp boxes, most specific first: a file that lists
// both "mif1" and "heic" is a HEIC.
struct HeifBrand {
    std::string_view brand;
    std::string_view format;
};

constexpr HeifBrand HEIF_BRANDS[] = {
    {"avif", "AVIF"}, {"avis", "AVIF"}, {"heic", "HEIC"}, {"heix", "HEIC"},
    {"hevc", "HEIC"}, {"mif1", "HEIF"}, {"msf1", "HEIF"},
};

constexpr std::size_t FTYP_MIN_SIZE = 16;      // size, "ftyp", major brand, minor version
constexpr std::size_t FTYP_MAX_SCANNED = 256;  // real ftyp boxes list a handful of brands

// Major and compatible brands of a leading ftyp box; empty when there is none.
std::vector<std::string_view> ftyp_brands(std::string_view d) {
    if (d.size() < FTYP_MIN_SIZE || d.substr(4, 4) != "ftyp" || be32(d, 0) < FTYP_MIN_SIZE) return {};
    const std::size_t end = std::min({std::size_t{be32(d, 0)}, d.size(), FTYP_MAX_SCANNED});
    std::vector<std::string_view> brands{d.substr(8, 4)};
    for (std::size_t pos = FTYP_MIN_SIZE; pos + 4 <= end; pos += 4) brands.push_back(d.substr(pos, 4));
    return brands;
}

std::string_view heif_format_of(std::string_view d) {
    const std::vector<std::string_view> brands = ftyp_brands(d);
    for (const HeifBrand& known : HEIF_BRANDS) {
        if (std::find(brands.begin(), brands.end(), known.brand) != brands.end()) return known.format;
    }
    return {};
}

bool is_tiff(std::string_view d) { return d.starts_with("II*\0"sv) || d.starts_with("MM\0*"sv); }

// ---- format tables -------------------------------------------------------------

struct FormatRule {
    std::string_view name;
    bool (*matches)(std::string_view);
    std::optional<Size> (*read_size)(std::string_view);
    bool (*is_intact)(std::string_view);
};

constexpr FormatRule ALLOWED_FORMAT_RULES[] = {
    {"PNG", is_png, png_size, png_is_intact},
    {"JPEG", is_jpeg, jpeg_size, jpeg_is_intact},
    {"WEBP", is_webp, webp_size, webp_is_intact},
};
static_assert(std::size(ALLOWED_FORMAT_RULES) == ALLOWED_IMAGE_FORMATS.size());

// Image formats we recognise but do not accept here (the convertible ones
// included); their users get the format message rather than being told the file
// is broken.
struct Signature {
    std::size_t offset;
    std::string_view magic;
};

constexpr Signature OTHER_IMAGE_SIGNATURES[] = {
    {0, "GIF87a"sv},
    {0, "GIF89a"sv},
    {0, "BM"sv},
    {0, "II+\0"sv},  // BigTIFF
    {0, "MM\0+"sv},
    {0, "\0\0\1\0"sv},  // ICO
    {0, "\0\0\2\0"sv},  // CUR
    {0, "8BPS"sv},      // Photoshop
    {0, "icns"sv},
    {0, "DDS "sv},
    {0, "qoif"sv},
    {0, "\0\0\0\x0cjP  \r\n\x87\n"sv},  // JPEG 2000
    {0, "\xff\x4f\xff\x51"sv},          // JPEG 2000 codestream
};

const FormatRule* find_allowed_format(std::string_view bytes) {
    for (const FormatRule& rule : ALLOWED_FORMAT_RULES) {
        if (rule.matches(bytes)) return &rule;
    }
    return nullptr;
}

bool is_other_image_format(std::string_view bytes) {
    if (!convertible_format_of(bytes).empty()) return true;
    return std::any_of(std::begin(OTHER_IMAGE_SIGNATURES), std::end(OTHER_IMAGE_SIGNATURES),
                       [bytes](const Signature& s) {
                           return bytes.size() >= s.offset && bytes.substr(s.offset).starts_with(s.magic);
                       });
}

}  // namespace

void check_image_byte_size(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.empty()) refuse(EMPTY_MESSAGE);
    if (bytes.size() > max_bytes) {
        refuse("图片不能超过 " + std::to_string(max_bytes / 1048576) + " MB");
    }
}

void check_image_dimensions(std::uint64_t width, std::uint64_t height, int min_side) {
    const auto smallest = static_cast<std::uint64_t>(std::max(min_side, 0));
    if (width < smallest || height < smallest) refuse(TOO_SMALL_MESSAGE);
    // Bounding each side first keeps the product from wrapping.
    if (width > MAX_IMAGE_PIXELS || height > MAX_IMAGE_PIXELS || width * height > MAX_IMAGE_PIXELS)
        refuse(TOO_MANY_PIXELS_MESSAGE);
}

std::string_view convertible_format_of(std::string_view bytes) {
    if (is_tiff(bytes)) return "TIFF";
    return heif_format_of(bytes);
}

bool starts_like_image(std::string_view bytes) {
    return find_allowed_format(bytes) != nullptr || is_other_image_format(bytes);
}

ImageInfo validate_image_bytes(std::string_view bytes, std::size_t max_bytes, int min_side) {
    check_image_byte_size(bytes, max_bytes);
    const FormatRule* rule = find_allowed_format(bytes);
    if (rule == nullptr) refuse(is_other_image_format(bytes) ? FORMAT_MESSAGE : BROKEN_IMAGE_MESSAGE);
    const auto size = rule->read_size(bytes);
    if (!size) refuse(BROKEN_IMAGE_MESSAGE);
    check_image_dimensions(size->width, size->height, min_side);
    if (!rule->is_intact(bytes)) refuse(BROKEN_IMAGE_MESSAGE);
    return ImageInfo{std::string(rule->name), static_cast<int>(size->width), static_cast<int>(size->height)};
}

}  // namespace fotaro
