#include "printing/calibration_sheet.h"

#include "core/errors.h"
#include "core/png_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fotaro::printing {
namespace {

constexpr double RULER_OFFSET_MM = 16;  // where both rulers start, clear of each other
constexpr double RULER_LINE_MM = 8;     // the horizontal ruler's line from the top, the vertical's from the left
constexpr double EDGE_MARGIN_MM = 4;    // kept free at the far edge
constexpr double TEXT_BLOCK_MM = 14;    // the three lines of text at the bottom
constexpr double LINE_WIDTH_MM = 0.15;
constexpr const char* FONT = "Noto Sans CJK SC";

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

double ruler_for(double room_mm) { return std::min(100.0, std::floor(room_mm / 10) * 10); }

void text_at(cairo_t* cr, double x, double y, const std::string& text, double size_mm, bool centred = false) {
    cairo_set_font_size(cr, size_mm);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, centred ? x - extents.width / 2 - extents.x_bearing : x, y);
    cairo_show_text(cr, text.c_str());
}

// A tick every millimetre: 2 mm long, 3 mm every 5, 4 mm and numbered every 10.
void draw_ruler(cairo_t* cr, double length_mm, bool vertical) {
    cairo_save(cr);
    if (vertical) {
        cairo_translate(cr, RULER_LINE_MM, RULER_OFFSET_MM);
        cairo_rotate(cr, M_PI / 2);
        cairo_scale(cr, 1, -1);  // ticks to the right of the line
    } else {
        cairo_translate(cr, RULER_OFFSET_MM, RULER_LINE_MM);
    }
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, length_mm, 0);
    const int ticks = int(std::lround(length_mm));
    for (int mm = 0; mm <= ticks; ++mm) {
        cairo_move_to(cr, mm, 0);
        cairo_line_to(cr, mm, mm % 10 == 0 ? 4 : mm % 5 == 0 ? 3 : 2);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
    for (int mm = 0; mm <= ticks; mm += 10) {
        const std::string label = std::to_string(mm);
        if (vertical)
            text_at(cr, RULER_LINE_MM + 4.5, RULER_OFFSET_MM + mm + 0.7, label, 2);
        else
            text_at(cr, RULER_OFFSET_MM + mm, RULER_LINE_MM + 6.5, label, 2, true);
    }
}

void draw_sheet(cairo_t* cr, const CalibrationSheet& sheet, const SheetRulers& rulers) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, LINE_WIDTH_MM);
    cairo_select_font_face(cr, FONT, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    draw_ruler(cr, rulers.horizontal_mm, false);
    draw_ruler(cr, rulers.vertical_mm, true);

    const double top = RULER_OFFSET_MM + 8;
    const double left = RULER_OFFSET_MM + 6;
    cairo_rectangle(cr, left, top, 25, 35);
    cairo_rectangle(cr, left + 30, top, 35, 49);
    cairo_stroke(cr);
    text_at(cr, left + 12.5, top + 39, "25 × 35 mm", 2, true);
    text_at(cr, left + 47.5, top + 53, "35 × 49 mm", 2, true);

    const double cx = sheet.width_mm / 2, cy = sheet.height_mm / 2;
    cairo_move_to(cr, cx - 5, cy);
    cairo_line_to(cr, cx + 5, cy);
    cairo_move_to(cr, cx, cy - 5);
    cairo_line_to(cr, cx, cy + 5);
    const double circle_y = std::max(cy + 32, top + 49 + 8 + 25);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, circle_y, 25, 0, 2 * M_PI);
    cairo_stroke(cr);
    text_at(cr, cx, circle_y + 1, "直径 50 mm", 2, true);

    const double text_top = sheet.height_mm - TEXT_BLOCK_MM + 3;
    text_at(cr, left, text_top, "打印机: " + sheet.printer, 2.5);
    text_at(cr, left, text_top + 4, "纸张: " + sheet.paper, 2.5);
    text_at(cr, left, text_top + 8, "日期: " + sheet.date, 2.5);
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

void check(cairo_status_t status, const char* what) {
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string(what) + " failed: " + cairo_status_to_string(status));
}

}  // namespace

SheetRulers calibration_rulers(const CalibrationSheet& sheet) {
    const SheetRulers rulers{ruler_for(sheet.width_mm - RULER_OFFSET_MM - EDGE_MARGIN_MM),
                             ruler_for(sheet.height_mm - RULER_OFFSET_MM - TEXT_BLOCK_MM)};
    if (!(rulers.horizontal_mm >= 50 && rulers.vertical_mm >= 50)) throw InvalidValue("纸张太小，无法打印校准页");
    return rulers;
}

std::string calibration_sheet_png(const CalibrationSheet& sheet, int dpi) {
    const SheetRulers rulers = calibration_rulers(sheet);
    const double px_per_mm = dpi / 25.4;
    const int width = int(std::lround(sheet.width_mm * px_per_mm));
    const int height = int(std::lround(sheet.height_mm * px_per_mm));
    std::unique_ptr<cairo_surface_t, CairoDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    check(cairo_surface_status(surface.get()), "creating the calibration image");
    {
        std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), px_per_mm, px_per_mm);
        draw_sheet(cr.get(), sheet, rulers);
        check(cairo_status(cr.get()), "drawing the calibration sheet");
    }
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        unsigned char* out = rgb.data() + std::size_t(y) * width * 3;
        for (int x = 0; x < width; ++x, out += 3) {
            out[0] = (row[x] >> 16) & 0xFF;
            out[1] = (row[x] >> 8) & 0xFF;
            out[2] = row[x] & 0xFF;
        }
    }
    return encode_png({rgb.data(), width, height, 3}, Resolution{double(dpi), double(dpi)});
}

std::string calibration_sheet_pdf(const CalibrationSheet& sheet) {
    const SheetRulers rulers = calibration_rulers(sheet);
    const double pt_per_mm = 72 / 25.4;
    std::string pdf;
    std::unique_ptr<cairo_surface_t, CairoDeleter> surface(cairo_pdf_surface_create_for_stream(
        append_to_string, &pdf, sheet.width_mm * pt_per_mm, sheet.height_mm * pt_per_mm));
    {
        std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), pt_per_mm, pt_per_mm);
        draw_sheet(cr.get(), sheet, rulers);
        check(cairo_status(cr.get()), "drawing the calibration sheet");
    }
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()), "writing the calibration PDF");
    return pdf;
}

}  // namespace fotaro::printing
