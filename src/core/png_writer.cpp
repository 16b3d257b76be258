#include "core/png_writer.h"

#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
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

// Rows [first, last) behind their filter bytes, written to dst.
void filter_rows(const PixelView& image, int first, int last, unsigned char* dst) {
    const std::size_t stride = std::size_t(image.width) * image.bands;
    for (int y = first; y < last; ++y) {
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
}

Bytes filtered_rows(const PixelView& image, std::size_t& size) {
    const std::size_t stride = std::size_t(image.width) * image.bands;
    size = (stride + 1) * image.height;
    Bytes out(new unsigned char[size]);
    filter_rows(image, 0, image.height, out.get());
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

// ---- parallel encoding ----
//
// A large image is cut into bands of rows, each filtered and deflated on its
// own thread (zlib: libdeflate only writes complete streams, whose last block
// is marked final at a bit position it does not report). Every band but the
// last ends with a full flush: byte-aligned, no final block, no reference to
// earlier data, so the bands' outputs laid end to end are one deflate stream.
// The zlib header goes in front and the Adler-32 of the whole, combined from
// the bands', behind.

// Below this much pixel data one libdeflate pass is quick enough, and its
// output is what the HTTP layer's brotli gets through fastest when a sheet
// preview goes out as base64.
constexpr std::size_t PARALLEL_FROM_BYTES = std::size_t{64} << 20;
constexpr std::size_t MIN_BAND_BYTES = std::size_t{16} << 20;
constexpr int FILTER_ROWS_AT_ONCE = 32;

std::size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// libdeflate's levels to zlib's of about the same speed. (Z_RLE would be a
// little quicker still, but its output of flat sheet areas repeats, which
// makes brotli over a base64 preview several times slower.)
struct ZlibSettings {
    int level;
    int strategy;
};

ZlibSettings zlib_settings(int level) {
    if (level <= 6) return {1, Z_DEFAULT_STRATEGY};
    return {level <= 9 ? 6 : 9, Z_DEFAULT_STRATEGY};
}

struct Band {
    int first = 0, last = 0;
    std::string deflated;
    uLong adler = 0;
    std::size_t length = 0;  // filtered bytes
    std::string error;
};

void deflate_band(const PixelView& image, Band& band, ZlibSettings settings, bool final) {
    const std::size_t row_bytes = std::size_t(image.width) * image.bands + 1;
    z_stream stream{};
    if (deflateInit2(&stream, settings.level, Z_DEFLATED, -15, 8, settings.strategy) != Z_OK) {
        band.error = "PNG: cannot start the compressor";
        return;
    }
    std::vector<unsigned char> rows(row_bytes * FILTER_ROWS_AT_ONCE);
    band.adler = adler32(0, nullptr, 0);
    band.deflated.resize(deflateBound(&stream, row_bytes * (band.last - band.first)) + 64);
    stream.next_out = reinterpret_cast<Bytef*>(band.deflated.data());
    stream.avail_out = static_cast<uInt>(band.deflated.size());
    for (int y = band.first; y < band.last; y += FILTER_ROWS_AT_ONCE) {
        const int end = std::min(band.last, y + FILTER_ROWS_AT_ONCE);
        filter_rows(image, y, end, rows.data());
        const std::size_t bytes = row_bytes * (end - y);
        band.adler = adler32(band.adler, rows.data(), static_cast<uInt>(bytes));
        band.length += bytes;
        stream.next_in = rows.data();
        stream.avail_in = static_cast<uInt>(bytes);
        const int flush = end < band.last ? Z_NO_FLUSH : final ? Z_FINISH : Z_FULL_FLUSH;
        const int status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR || stream.avail_in != 0) band.error = "PNG: compression failed";
        if (!band.error.empty()) break;
    }
    band.deflated.resize(band.deflated.size() - stream.avail_out);
    deflateEnd(&stream);
}

void put_parallel_compressed_chunk(std::string& out, const PixelView& image, int level, std::size_t count) {
    count = std::clamp<std::size_t>(count, 1, static_cast<std::size_t>(image.height));
    std::vector<Band> bands(count);
    for (std::size_t i = 0; i < count; ++i) {
        bands[i].first = static_cast<int>(image.height * i / count);
        bands[i].last = static_cast<int>(image.height * (i + 1) / count);
    }
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < count; ++i) {
        helpers.emplace_back([&, i] { deflate_band(image, bands[i], zlib_settings(level), i + 1 == count); });
    }
    deflate_band(image, bands[0], zlib_settings(level), count == 1);
    for (std::thread& helper : helpers) helper.join();

    std::string data = "\x78\x01"s;  // deflate, 32 KiB window; the level hint left at "fastest"
    uLong adler = adler32(0, nullptr, 0);
    std::size_t total = data.size() + 4;
    for (const Band& band : bands) {
        if (!band.error.empty()) throw std::runtime_error(band.error);
        total += band.deflated.size();
    }
    if (total > 0xFFFFFFFFu) throw std::runtime_error("PNG: compressed data too large");
    data.reserve(total);
    for (const Band& band : bands) {
        data += band.deflated;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
    }
    put32(data, static_cast<std::uint32_t>(adler));
    put_chunk(out, "IDAT", data);
}

// The file up to its image data: signature, IHDR and pHYs.
std::string png_start(const PixelView& image, std::optional<Resolution> dpi) {
    if (image.width <= 0 || image.height <= 0 || !image.pixels) throw std::invalid_argument("PNG: empty image");
    std::string header = be32_text(image.width) + be32_text(image.height);
    header += static_cast<char>(8);
    header += static_cast<char>(colour_type(image.bands));
    header += "\0\0\0"sv;  // deflate, adaptive filtering, no interlace
    std::string out = "\x89PNG\r\n\x1a\n"s;
    put_chunk(out, "IHDR", header);
    if (dpi) {
        const auto per_metre = [](double value) {
            return static_cast<std::uint32_t>(std::floor(value / 0.0254 + 0.5));
        };
        put_chunk(out, "pHYs", be32_text(per_metre(dpi->x)) + be32_text(per_metre(dpi->y)) + "\x01"s);
    }
    return out;
}

}  // namespace

std::string encode_png(const PixelView& image, std::optional<Resolution> dpi, int level) {
    static const std::size_t cores = usable_cores();
    const std::size_t bytes = std::size_t(std::max(image.width, 0)) * image.bands * std::max(image.height, 0);
    if (cores > 1 && bytes >= PARALLEL_FROM_BYTES) {
        return detail::encode_png_in_bands(image, dpi, level, std::min(cores, bytes / MIN_BAND_BYTES));
    }
    std::string out = png_start(image, dpi);
    std::size_t size = 0;
    const Bytes rows = filtered_rows(image, size);
    put_compressed_chunk(out, rows.get(), size, level);
    put_chunk(out, "IEND", "");
    return out;
}

namespace detail {

std::string encode_png_in_bands(const PixelView& image, std::optional<Resolution> dpi, int level, std::size_t bands) {
    std::string out = png_start(image, dpi);
    put_parallel_compressed_chunk(out, image, level, bands);
    put_chunk(out, "IEND", "");
    return out;
}

}  // namespace detail

}  // namespace fotaro
