#include "core/image_resolution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace fotaro {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr double METRES_PER_INCH = 0.0254;
constexpr double CM_PER_INCH = 2.54;

std::uint32_t byte_at(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }
std::uint32_t be16(std::string_view d, std::size_t i) { return byte_at(d, i) << 8 | byte_at(d, i + 1); }
std::uint32_t be32(std::string_view d, std::size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }
std::uint32_t le16(std::string_view d, std::size_t i) { return byte_at(d, i) | byte_at(d, i + 1) << 8; }
std::uint32_t le32(std::string_view d, std::size_t i) { return le16(d, i) | le16(d, i + 2) << 16; }

std::optional<Resolution> positive(double x, double y) {
    if (!(x > 0) || !(y > 0)) return std::nullopt;
    return Resolution{x, y};
}

// ---- EXIF: the TIFF structure of IFD0 ----------------------------------------

struct Tiff {
    std::string_view d;
    bool little;
    std::uint32_t u16(std::size_t i) const { return little ? le16(d, i) : be16(d, i); }
    std::uint32_t u32(std::size_t i) const { return little ? le32(d, i) : be32(d, i); }
};

// A RATIONAL entry's value, or nullopt.
std::optional<double> tiff_rational(const Tiff& t, std::size_t entry) {
    if (t.u16(entry + 2) != 5 || t.u32(entry + 4) != 1) return std::nullopt;
    const std::size_t offset = t.u32(entry + 8);
    if (offset > t.d.size() || t.d.size() - offset < 8) return std::nullopt;
    const std::uint32_t denominator = t.u32(offset + 4);
    if (denominator == 0) return std::nullopt;
    return static_cast<double>(t.u32(offset)) / denominator;
}

std::optional<Resolution> read_exif_resolution(std::string_view d) {
    if (d.starts_with("Exif\0\0"sv)) d.remove_prefix(6);
    if (d.size() < 8) return std::nullopt;
    Tiff t{d, d.starts_with("II*\0"sv)};
    if (!t.little && !d.starts_with("MM\0*"sv)) return std::nullopt;
    const std::size_t ifd = t.u32(4);
    if (ifd > d.size() || d.size() - ifd < 2) return std::nullopt;
    const std::size_t count = t.u16(ifd);
    std::optional<double> x, y;
    std::uint32_t unit = 2;  // inches unless stated
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t entry = ifd + 2 + n * 12;
        if (entry + 12 > d.size()) break;
        const std::uint32_t tag = t.u16(entry);
        if (tag == 0x011A) x = tiff_rational(t, entry);
        if (tag == 0x011B) y = tiff_rational(t, entry);
        if (tag == 0x0128 && t.u16(entry + 2) == 3) unit = t.u16(entry + 8);
    }
    if (!x || !y || (unit != 2 && unit != 3)) return std::nullopt;
    const double scale = unit == 3 ? CM_PER_INCH : 1.0;
    return positive(*x * scale, *y * scale);
}

// ---- PNG ---------------------------------------------------------------------

constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n"sv;

std::optional<Resolution> read_png_resolution(std::string_view d) {
    std::optional<Resolution> exif;
    for (std::size_t pos = PNG_SIGNATURE.size(); d.size() - pos >= 12;) {
        const std::uint32_t length = be32(d, pos);
        if (length > d.size() - pos - 12) break;
        const std::string_view type = d.substr(pos + 4, 4), data = d.substr(pos + 8, length);
        if (type == "pHYs" && length == 9) {
            if (byte_at(data, 8) == 1)
                return positive(be32(data, 0) * METRES_PER_INCH, be32(data, 4) * METRES_PER_INCH);
            return std::nullopt;  // only an aspect ratio
        }
        if (type == "eXIf") exif = read_exif_resolution(data);
        if (type == "IDAT" || type == "IEND") break;  // pHYs must come before the image data
        pos += 12 + std::size_t{length};
    }
    return exif;
}

// ---- JPEG --------------------------------------------------------------------

bool is_jfif(std::string_view segment) { return segment.size() >= 14 && segment.starts_with("JFIF\0"sv); }

std::optional<Resolution> read_jfif_density(std::string_view segment) {
    const std::uint32_t unit = byte_at(segment, 7);
    const double x = be16(segment, 8), y = be16(segment, 10);
    if (unit == 1) return positive(x, y);
    if (unit == 2) return positive(x * CM_PER_INCH, y * CM_PER_INCH);
    return std::nullopt;
}

std::optional<Resolution> read_jpeg_resolution(std::string_view d) {
    std::optional<Resolution> jfif, exif;
    for (std::size_t pos = 2; pos + 4 <= d.size() && byte_at(d, pos) == 0xFF;) {
        const std::uint32_t marker = byte_at(d, pos + 1);
        if (marker == 0xDA || marker == 0xD9) break;  // image data: no more headers
        const std::size_t length = be16(d, pos + 2);
        if (length < 2 || length > d.size() - pos - 2) break;
        const std::string_view segment = d.substr(pos + 4, length - 2);
        if (marker == 0xE0 && is_jfif(segment) && !jfif) jfif = read_jfif_density(segment);
        if (marker == 0xE1 && segment.starts_with("Exif\0\0"sv) && !exif) exif = read_exif_resolution(segment);
        pos += 2 + length;
    }
    return jfif ? jfif : exif;
}

// ---- WEBP --------------------------------------------------------------------

std::optional<Resolution> read_webp_resolution(std::string_view d) {
    for (std::size_t pos = 12; d.size() - pos >= 8;) {
        const std::uint32_t length = le32(d, pos + 4);
        if (length > d.size() - pos - 8) break;
        if (d.substr(pos, 4) == "EXIF") return read_exif_resolution(d.substr(pos + 8, length));
        pos += 8 + std::size_t{length} + (length & 1);
    }
    return std::nullopt;
}

std::string jfif_segment(Resolution dpi) {
    const auto density = [](double value) {
        return static_cast<std::uint32_t>(std::clamp(std::round(value), 1.0, 65535.0));
    };
    const std::uint32_t x = density(dpi.x), y = density(dpi.y);
    std::string segment = "\xFF\xE0\x00\x10JFIF\0\x01\x01\x01"s;  // version 1.01, unit: dots per inch
    for (std::uint32_t value : {x, y}) {
        segment += static_cast<char>(value >> 8);
        segment += static_cast<char>(value & 0xFF);
    }
    segment += "\0\0"sv;  // no thumbnail
    return segment;
}

}  // namespace

std::optional<Resolution> read_stored_resolution(std::string_view file_bytes) {
    if (file_bytes.starts_with(PNG_SIGNATURE)) return read_png_resolution(file_bytes);
    if (file_bytes.starts_with("\xFF\xD8"sv)) return read_jpeg_resolution(file_bytes);
    if (file_bytes.size() >= 12 && file_bytes.starts_with("RIFF"sv) && file_bytes.substr(8, 4) == "WEBP")
        return read_webp_resolution(file_bytes);
    return std::nullopt;
}

std::string with_jfif_density(std::string_view jpeg, Resolution dpi) {
    if (!jpeg.starts_with("\xFF\xD8"sv)) throw std::invalid_argument("not a JPEG stream");
    std::size_t rest = 2;
    while (rest + 4 <= jpeg.size() && byte_at(jpeg, rest) == 0xFF && byte_at(jpeg, rest + 1) == 0xE0) {
        const std::size_t length = be16(jpeg, rest + 2);
        if (length < 2 || length > jpeg.size() - rest - 2 || !is_jfif(jpeg.substr(rest + 4, length - 2))) break;
        rest += 2 + length;
    }
    std::string out;
    out.reserve(jpeg.size() + 18);
    out.append(jpeg.substr(0, 2));
    out += jfif_segment(dpi);
    out.append(jpeg.substr(rest));
    return out;
}

}  // namespace fotaro
