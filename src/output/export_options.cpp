#include "output/export_options.h"

#include "core/errors.h"
#include "core/image_check.h"
#include "core/image_colour.h"
#include "core/image_output.h"
#include "core/image_resolution.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

namespace fotaro::output {
namespace {

using nlohmann::json;

constexpr int MIN_REDUCED_SIDE_PX = 64;
constexpr int MAX_REDUCTION_STEPS = 8;
constexpr double DEFAULT_PDF_DPI = 300;

// An integer member within [min, max]; nullopt when absent, null or "".
std::optional<int> bounded_integer(const json& object, const char* key, int min, int max, const std::string& message) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null() ||
        (found->is_string() && found->get_ref<const std::string&>().empty()))
        return std::nullopt;
    double value = 0;
    if (found->is_number() && !found->is_boolean()) {
        value = found->get<double>();
    } else if (found->is_string()) {
        try {
            std::size_t used = 0;
            value = std::stod(found->get<std::string>(), &used);
            if (used != found->get_ref<const std::string&>().size()) throw InvalidValue(message);
        } catch (const std::logic_error&) {
            throw InvalidValue(message);
        }
    } else {
        throw InvalidValue(message);
    }
    if (!(value >= min && value <= max) || value != std::floor(value)) throw InvalidValue(message);
    return int(value);
}

// 8-bit sRGB (or grey) samples, alpha kept.
vips::VImage as_8bit(vips::VImage image) {
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    return image;
}

// Opaque 8-bit sRGB: alpha flattened on white, grey made RGB.
vips::VImage opaque_rgb(vips::VImage image) {
    image = as_8bit(image);
    if (image.bands() == 2 || image.bands() == 4) image = image.flatten(vips::VImage::option()->set("background", 255));
    if (image.bands() == 1) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    return image.cast(VIPS_FORMAT_UCHAR);
}

std::string buffer_of(const vips::VImage& image, const char* suffix, vips::VOption* options) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size, options);
    std::unique_ptr<void, decltype(&g_free)> owned(buffer, g_free);
    return std::string(static_cast<const char*>(buffer), size);
}

void put_u16(std::string& out, unsigned value) { out += char(value >> 8), out += char(value & 0xFF); }
void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, value >> 16);
    put_u16(out, value & 0xFFFF);
}

// An EXIF APP1 segment holding only the resolution (IFD0 XResolution,
// YResolution, ResolutionUnit inch), for readers that look there and not at JFIF.
std::string exif_resolution_segment(Resolution dpi) {
    std::string tiff = "MM";
    put_u16(tiff, 42);
    put_u32(tiff, 8);  // IFD0 right after the header
    constexpr std::uint32_t DATA = 8 + 2 + 3 * 12 + 4;
    put_u16(tiff, 3);
    for (const auto& [tag, offset] : {std::pair(0x011Au, DATA), std::pair(0x011Bu, DATA + 8)}) {
        put_u16(tiff, tag);
        put_u16(tiff, 5);  // RATIONAL
        put_u32(tiff, 1);
        put_u32(tiff, offset);
    }
    put_u16(tiff, 0x0128);  // ResolutionUnit: SHORT 2, inches
    put_u16(tiff, 3);
    put_u32(tiff, 1);
    put_u32(tiff, 2u << 16);
    put_u32(tiff, 0);  // no further IFD
    for (double value : {dpi.x, dpi.y}) {
        put_u32(tiff, std::uint32_t(std::lround(value * 100)));
        put_u32(tiff, 100);
    }
    std::string segment = "\xFF\xE1";
    put_u16(segment, unsigned(2 + 6 + tiff.size()));
    return segment + std::string("Exif\0\0", 6) + tiff;
}

// The JPEG with the JFIF density and an EXIF resolution segment right after the JFIF segment.
std::string with_resolution(std::string_view jpeg, Resolution dpi) {
    std::string out = with_jfif_density(jpeg, dpi);
    const std::size_t jfif_end = 4 + ((std::size_t(std::uint8_t(out[4])) << 8) | std::uint8_t(out[5]));
    return out.insert(jfif_end, exif_resolution_segment(dpi));
}

std::string jpeg_at(const vips::VImage& rgb, int quality, std::optional<Resolution> dpi) {
    std::string jpeg = buffer_of(rgb, ".jpg",
                                 vips::VImage::option()
                                     ->set("Q", quality)
                                     ->set("optimize_coding", true)
                                     ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                     ->set("strip", true));
    return dpi ? with_resolution(jpeg, *dpi) : jpeg;
}

// The highest quality whose file fits limit bytes, or nullopt when even the
// lowest does not fit; *smallest is the size at the lowest quality then.
std::optional<std::string> best_fitting_jpeg(const vips::VImage& rgb, std::size_t limit, std::optional<Resolution> dpi,
                                             std::size_t* smallest) {
    std::string low = jpeg_at(rgb, MIN_LIMITED_JPEG_QUALITY, dpi);
    *smallest = low.size();
    if (low.size() > limit) return std::nullopt;
    std::string best = std::move(low);
    int fits = MIN_LIMITED_JPEG_QUALITY, too_big = MAX_LIMITED_JPEG_QUALITY + 1;
    while (too_big - fits > 1) {
        const int middle = (fits + too_big) / 2;
        std::string trial = jpeg_at(rgb, middle, dpi);
        if (trial.size() <= limit) {
            fits = middle;
            best = std::move(trial);
        } else {
            too_big = middle;
        }
    }
    return best;
}

std::string kb_text(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1024.0);
    return text;
}

// A JPEG of at most max_kb KiB: quality first, then fewer pixels unless the size is fixed.
std::string limited_jpeg(vips::VImage rgb, int max_kb, bool fixed_size, std::optional<Resolution> dpi) {
    const std::size_t limit = std::size_t(max_kb) * 1024;
    std::size_t smallest = 0;
    for (int step = 0; step <= MAX_REDUCTION_STEPS; ++step) {
        if (auto fitting = best_fitting_jpeg(rgb, limit, dpi, &smallest)) return *fitting;
        if (fixed_size)
            throw InvalidValue("在 " + std::to_string(rgb.width()) + "×" + std::to_string(rgb.height()) +
                               " 像素下最低质量也有 " + kb_text(smallest) + " KB，无法压缩到 " +
                               std::to_string(max_kb) + " KB 以内，请放宽大小限制或减小像素尺寸");
        // File size grows about with the pixel count; a little below the ratio
        // so that one step usually suffices.
        const double scale = std::sqrt(double(limit) / double(smallest)) * 0.95;
        const int width = int(std::lround(rgb.width() * scale)), height = int(std::lround(rgb.height() * scale));
        if (std::min(width, height) < MIN_REDUCED_SIDE_PX) break;
        rgb = rgb.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    }
    throw InvalidValue("图片缩小到 " + std::to_string(MIN_REDUCED_SIDE_PX) + " 像素宽仍无法压缩到 " +
                       std::to_string(max_kb) + " KB 以内，请放宽大小限制");
}

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

cairo_status_t append_to(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// One page the image's physical size at dpi, the image filling it.
std::string pdf_at_true_size(const vips::VImage& image, double dpi) {
    const vips::VImage rgb = opaque_rgb(image);
    std::unique_ptr<cairo_surface_t, CairoDeleter> pixels(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, rgb.width(), rgb.height()));
    cairo_surface_flush(pixels.get());
    unsigned char* data = cairo_image_surface_get_data(pixels.get());
    const int stride = cairo_image_surface_get_stride(pixels.get());
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(rgb.write_to_memory(&size), g_free);
    const auto* in = static_cast<const unsigned char*>(memory.get());
    for (int y = 0; y < rgb.height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
        for (int x = 0; x < rgb.width(); ++x, in += 3) row[x] = (std::uint32_t(in[0]) << 16) | (in[1] << 8) | in[2];
    }
    cairo_surface_mark_dirty(pixels.get());

    std::string pdf;
    const double width_pt = rgb.width() / dpi * 72, height_pt = rgb.height() / dpi * 72;
    std::unique_ptr<cairo_surface_t, CairoDeleter> page(
        cairo_pdf_surface_create_for_stream(append_to, &pdf, width_pt, height_pt));
    {
        std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(page.get()));
        cairo_scale(cr.get(), 72 / dpi, 72 / dpi);
        cairo_set_source_surface(cr.get(), pixels.get(), 0, 0);
        cairo_paint(cr.get());
    }
    cairo_surface_finish(page.get());
    if (cairo_surface_status(page.get()) != CAIRO_STATUS_SUCCESS || pdf.empty()) throw InvalidValue("PDF 生成失败");
    return pdf;
}

}  // namespace

std::optional<ExportOptions> read_export_options(const json& body) {
    auto format = body.find("format");
    const bool pdf = format != body.end() && format->is_string() && *format == "pdf";
    auto found = body.find("export");
    const bool has_export = found != body.end() && found->is_object();
    if (!pdf && !has_export) return std::nullopt;
    ExportOptions options;
    options.pdf = pdf;
    if (!has_export) return options;
    const json& given = *found;
    options.dpi = bounded_integer(
        given, "dpi", MIN_EXPORT_DPI, MAX_EXPORT_DPI,
        "分辨率必须是 " + std::to_string(MIN_EXPORT_DPI) + " 到 " + std::to_string(MAX_EXPORT_DPI) + " 之间的整数 DPI");
    const std::string side_message = "像素尺寸必须是 " + std::to_string(MIN_EXPORT_SIDE_PX) + " 到 " +
                                     std::to_string(MAX_EXPORT_SIDE_PX) + " 之间的整数";
    options.width_px = bounded_integer(given, "width_px", MIN_EXPORT_SIDE_PX, MAX_EXPORT_SIDE_PX, side_message);
    options.height_px = bounded_integer(given, "height_px", MIN_EXPORT_SIDE_PX, MAX_EXPORT_SIDE_PX, side_message);
    if (options.width_px.has_value() != options.height_px.has_value()) throw InvalidValue("请同时填写像素宽度和高度");
    options.max_kb = bounded_integer(given, "max_kb", MIN_EXPORT_KB, MAX_EXPORT_KB,
                                     "文件大小限制必须是 " + std::to_string(MIN_EXPORT_KB) + " 到 " +
                                         std::to_string(MAX_EXPORT_KB) + " 之间的整数 KB");
    if (options.max_kb &&
        (pdf || normalize_image_output_format(format == body.end() ? json() : *format, "png") != "jpg"))
        throw InvalidValue("文件大小限制只适用于 JPEG 格式，请选择 JPG");
    return options;
}

std::string export_extension(std::string_view format, const std::optional<ExportOptions>& options) {
    if (options && options->pdf) return ".pdf";
    const ImageOutputFormat* output = find_image_output_format(format);
    if (!output) throw InvalidValue("图片输出格式无效");
    return std::string(output->extension);
}

std::string export_image_bytes(std::string_view data, std::string_view format,
                               const std::optional<ExportOptions>& options) {
    if (!options) return convert_image_bytes(data, format);
    vips::VImage image = decode_viewable(data);
    std::optional<Resolution> dpi = read_stored_resolution(data);
    if (options->dpi) dpi = Resolution{double(*options->dpi), double(*options->dpi)};
    if (options->width_px)
        image = image.thumbnail_image(*options->width_px, vips::VImage::option()
                                                              ->set("height", *options->height_px)
                                                              ->set("crop", VIPS_INTERESTING_CENTRE)
                                                              ->set("size", VIPS_SIZE_BOTH));
    std::string out;
    if (options->pdf) {
        out = pdf_at_true_size(image, dpi ? dpi->x : DEFAULT_PDF_DPI);
    } else if (options->max_kb) {
        out = limited_jpeg(opaque_rgb(image), *options->max_kb, options->width_px.has_value(), dpi);
    } else if (format == "jpg") {
        out = jpeg_at(opaque_rgb(image), JPEG_OUTPUT_QUALITY, dpi);
    } else {
        // The scaled pixels through the ordinary conversion, losslessly handed over.
        const std::string lossless =
            buffer_of(as_8bit(image), ".png", vips::VImage::option()->set("compression", 0)->set("strip", true));
        return convert_image_bytes(lossless, format, dpi ? std::optional(int(std::lround(dpi->x))) : std::nullopt);
    }
    if (out.empty() || out.size() > MAX_RESULT_BYTES) throw InvalidValue("输出图片过大或为空");
    return out;
}

}  // namespace fotaro::output
