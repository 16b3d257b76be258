#include "core/png_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fotaro {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out += type;
    out += data;
    put32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

std::string be32_text(std::uint32_t value) {
    std::string text;
    put32(text, value);
    return text;
}

int colour_type(int bands) {
    switch (bands) {
        case 1:
            return 0;
        case 2:
            return 4;
        case 3:
            return 2;
        case 4:
            return 6;
    }
    throw std::invalid_argument("PNG: unsupported band count");
}

// Each row behind its filter byte. The first row is filtered with Sub, every
// other with Up: nearly as small as libpng's per-row choice on photos and
// sheets, at a fraction of the work.
// Left uninitialised: every byte is written, and the buffers are megabytes.
using Bytes = std::unique_ptr<unsigned char[]>;

Bytes filtered_rows(const PixelView& image, std::size_t& size) {
    const std::size_t stride = std::size_t(image.width) * image.bands;
    size = (stride + 1) * image.height;
    Bytes out(new unsigned char[size]);
    unsigned char* dst = out.get();
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* row = image.pixels + stride * y;
        if (y == 0) {
            *dst++ = 1;
            std::memcpy(dst, row, std::min<std::size_t>(image.bands, stride));
            for (std::size_t i = image.bands; i < stride; ++i) dst[i] = row[i] - row[i - image.bands];
        } else {
            *dst++ = 2;
            const unsigned char* above = row - stride;
            for (std::size_t i = 0; i < stride; ++i) dst[i] = row[i] - above[i];
        }
        dst += stride;
    }
    return out;
}

// Appends the IDAT chunk of the compressed data to out, compressing straight
// into out's own memory: no intermediate copy of the megabytes.
void put_compressed_chunk(std::string& out, const unsigned char* data, std::size_t size, int level) {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(level), libdeflate_free_compressor);
    if (!compressor) throw std::runtime_error("PNG: cannot start the compressor");
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
    const std::size_t start = out.size();
    out.resize(start + 8 + bound);
    char* chunk = out.data() + start;
    const std::size_t written = libdeflate_zlib_compress(compressor.get(), data, size, chunk + 8, bound);
    if (written == 0 || written > 0xFFFFFFFFu) throw std::runtime_error("PNG: compression failed");
    const std::string length = be32_text(static_cast<std::uint32_t>(written));
    std::memcpy(chunk, length.data(), 4);
    std::memcpy(chunk + 4, "IDAT", 4);
    out.resize(start + 8 + written);  // shrinking keeps the bytes before
    put32(out, libdeflate_crc32(0, out.data() + start + 4, written + 4));
}

}  // namespace

std::string encode_png(const PixelView& image, std::optional<Resolution> dpi, int level) {
    if (image.width <= 0 || image.height <= 0 || !image.pixels) throw std::invalid_argument("PNG: empty image");
    std::string header = be32_text(image.width) + be32_text(image.height);
    header += static_cast<char>(8);
    header += static_cast<char>(colour_type(image.bands));
    header += "\0\0\0"sv;  // deflate, adaptive filtering, no interlace
    std::size_t size = 0;
    const Bytes rows = filtered_rows(image, size);

    std::string out = "\x89PNG\r\n\x1a\n"s;
    put_chunk(out, "IHDR", header);
    if (dpi) {
        const auto per_metre = [](double value) {
            return static_cast<std::uint32_t>(std::floor(value / 0.0254 + 0.5));
        };
        put_chunk(out, "pHYs", be32_text(per_metre(dpi->x)) + be32_text(per_metre(dpi->y)) + "\x01"s);
    }
    put_compressed_chunk(out, rows.get(), size, level);
    put_chunk(out, "IEND", "");
    return out;
}

}  // namespace fotaro
