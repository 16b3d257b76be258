#include "layout/layout_sheet.h"

#include "core/errors.h"
#include "core/image_colour.h"
#include "core/image_memory_budget.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "layout/colour_text.h"
#include "layout/layout_params.h"
#include "layout/layout_plan.h"
#include "layout/patch_seam.h"
#include "layout/photo_crop.h"

#include <vips/vips8>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace fotaro::layout {
namespace {

constexpr const char* MESSAGE_BAD_GUIDE_COLOUR = "裁切线颜色无效";
constexpr const char* MESSAGE_MIXED_COUNTS_MISSING = "混排数量不能为空";
constexpr Rgb WHITE{255, 255, 255};
constexpr double PAGE_MARGIN_MM = 2;
constexpr double CORNER_MARK_MM = 3;
constexpr int MIN_CORNER_MARK_PX = 6;

int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The photo as 8-bit sRGB over white, upright (see core/image_colour.h).
// Flattening before resampling gives the same pixels as resampling with
// premultiplied alpha and compositing afterwards (the kernel's weights sum to
// one), with three bands to resample instead of four.
vips::VImage read_photo(const std::filesystem::path& path) {
    vips::VImage image = open_viewable(path);
    if (image.bands() == 4)
        image = image.flatten(vips::VImage::option()->set("background", 255)).cast(VIPS_FORMAT_UCHAR);
    return image;
}

// Lanczos to exactly width x height, proportions not kept.
vips::VImage resample(const vips::VImage& image, int width, int height) {
    if (image.width() == width && image.height() == height) return image;
    vips::VImage out = image.resize(
        double(width) / image.width(),
        vips::VImage::option()->set("vscale", double(height) / image.height())->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (out.width() != width || out.height() != height)
        out = out.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return out;
}

vips::VImage turned(const vips::VImage& image) { return image.rot(VIPS_ANGLE_D270); }  // counter-clockwise

// Cuts one photo to the shape of each size it is resampled to. The face is
// looked for once, on the first cut, and not at all when no cut is needed.
class PhotoCutter {
public:
    explicit PhotoCutter(vips::VImage photo) : photo_(std::move(photo)) {}

    const vips::VImage& photo() const { return photo_; }

    // The upright photo, cut to the aspect of width x height unless it has it
    // within 1 % already (then it is given back as it is).
    vips::VImage for_size(int width, int height) {
        if (!needs_aspect_crop(photo_.width(), photo_.height(), width, height)) return photo_;
        if (!face_searched_) face_ = locate_face(photo_), face_searched_ = true;
        const CropRect cut = aspect_crop(photo_.width(), photo_.height(), width, height, face_);
        return photo_.extract_area(cut.left, cut.top, cut.width, cut.height);
    }

    // The photo as placed at width x height: cut to that shape (upright, so a
    // turned photo is cut around its upright face), turned when is_turned, and
    // resampled.
    vips::VImage placed(int width, int height, bool is_turned) {
        return is_turned ? resample(turned(for_size(height, width)), width, height)
                         : resample(for_size(width, height), width, height);
    }

private:
    vips::VImage photo_;
    bool face_searched_ = false;
    std::optional<FaceBox> face_;
};

// A photo's pixels, decoded once and copied into the sheet for every copy.
struct Pixels {
    int width = 0;
    int height = 0;
    std::unique_ptr<void, decltype(&g_free)> data{nullptr, g_free};
};

Pixels pixels_of(const vips::VImage& image) {
    Pixels pixels;
    std::size_t size = 0;
    pixels.data.reset(image.write_to_memory(&size));
    pixels.width = image.width();
    pixels.height = image.height();
    return pixels;
}

void paste(Canvas& canvas, const Pixels& photo, int left, int top) {
    const int x0 = std::max(0, left), x1 = std::min(canvas.width, left + photo.width);
    if (x0 >= x1) return;
    const auto* src = static_cast<const std::uint8_t*>(photo.data.get());
    for (int y = std::max(0, top); y < std::min(canvas.height, top + photo.height); ++y)
        std::memcpy(&canvas.pixels[(std::size_t(y) * canvas.width + x0) * 3],
                    src + (std::size_t(y - top) * photo.width + (x0 - left)) * 3, std::size_t(x1 - x0) * 3);
}

struct Geometry {
    int sheet_w = 0, sheet_h = 0;
    int margin = 0;
    int gap = 0;
    int usable_w() const { return sheet_w - 2 * margin; }
    int usable_h() const { return sheet_h - 2 * margin; }
};

struct Sheet {
    explicit Sheet(const Geometry& g) : canvas(g.sheet_w, g.sheet_h, WHITE) {}
    Canvas canvas;
    std::vector<PlacedRect> rects;
    int rows = 0, cols = 0, target = 0;
    int grid_w = 0, grid_h = 0;
    std::string orientation;
};

void place(Sheet& sheet, const Pixels& photo, int left, int top) {
    paste(sheet.canvas, photo, left, top);
    sheet.rects.push_back({left, top, left + photo.width, top + photo.height});
}

Sheet compose_mixed(const LayoutRequest& request, PhotoCutter& cutter, const Geometry& g) {
    if (!request.one_inch_count || !request.two_inch_count) throw InvalidValue(MESSAGE_MIXED_COUNTS_MISSING);
    const MixedLayout m = layout_mixed_rows(*request.one_inch_count, *request.two_inch_count, g.usable_w(),
                                            g.usable_h(), request.dpi, g.gap);
    const Pixels one = pixels_of(cutter.placed(m.one_w, m.one_h, m.one_turned));
    const Pixels two = pixels_of(cutter.placed(m.two_w, m.two_h, m.two_turned));
    Sheet sheet(g);
    int top = g.margin + floor_div(g.usable_h() - m.height, 2);
    for (const MixedRow& row : m.rows) {
        const int row_h = std::max(row.one_inch ? one.height : 0, row.two_inch ? two.height : 0);
        int x = g.margin + floor_div(g.usable_w() - row.width, 2);
        for (const auto& [kind, n] : {std::pair{&one, row.one_inch}, {&two, row.two_inch}}) {
            for (int i = 0; i < n; ++i, x += kind->width + g.gap)
                place(sheet, *kind, x, top + (row_h - kind->height) / 2);
        }
        top += row_h + g.gap;
        sheet.cols = std::max(sheet.cols, row.one_inch + row.two_inch);
    }
    sheet.rows = int(m.rows.size());
    sheet.target = *request.one_inch_count + *request.two_inch_count;
    sheet.grid_w = m.width;
    sheet.grid_h = m.height;
    sheet.orientation = "mixed";
    return sheet;
}

// Rows, columns and orientation chosen by layout_for_count, over the sheet
// without margins when a single photo does not fit inside them.
CountLayout grid_for_count(const LayoutRequest& request, int photo_w, int photo_h, Geometry& g) {
    try {
        return layout_for_count(request.count, request.orientation, g.usable_w(), g.usable_h(), photo_w, photo_h,
                                g.gap);
    } catch (const InvalidValue&) {
        if (request.count && *request.count != 1) throw;
        std::optional<CountLayout> whole;
        try {
            whole = layout_for_count(request.count, request.orientation, g.sheet_w, g.sheet_h, photo_w, photo_h, g.gap);
        } catch (const InvalidValue&) {
        }
        if (!whole || whole->rows != 1 || whole->cols != 1) throw;
        g.margin = 0;
        return *whole;
    }
}

Sheet compose_grid(const LayoutRequest& request, vips::VImage photo, Geometry g) {
    const int normal_w = photo.width(), normal_h = photo.height();
    int rows = 0, cols = 0, target = 0;
    std::string orientation;
    if (!request.rows && !request.cols) {
        const CountLayout layout = grid_for_count(request, normal_w, normal_h, g);
        rows = layout.rows;
        cols = layout.cols;
        orientation = layout.orientation;
        target = request.count.value_or(rows * cols);
    } else {
        rows = std::max(1, request.rows.value_or(1));
        cols = std::max(1, request.cols.value_or(1));
        orientation = request.orientation == "landscape" ? "landscape" : "portrait";
        target = request.count.value_or(rows * cols);
    }
    bool is_turned = orientation == "landscape";
    const auto cell_w = [&] { return (is_turned ? normal_h : normal_w) + g.gap; };
    const auto cell_h = [&] { return (is_turned ? normal_w : normal_h) + g.gap; };
    const auto exceeds = [&] { return cols * cell_w() > g.usable_w() || rows * cell_h() > g.usable_h(); };
    if (exceeds() && rows == 1 && cols == 1 && target == 1) {
        std::optional<CountLayout> whole;
        try {
            whole = layout_for_count(1, request.orientation, g.sheet_w, g.sheet_h, normal_w, normal_h, g.gap);
        } catch (const InvalidValue&) {
        }
        if (whole && whole->rows == 1 && whole->cols == 1) {
            g.margin = 0;
            orientation = whole->orientation;
            if (orientation == "landscape" && request.orientation != "landscape") is_turned = true;
        }
    }
    if (exceeds()) throw InvalidValue(MESSAGE_NO_FIT);

    const Pixels copy = pixels_of(is_turned ? turned(photo) : photo);
    Sheet sheet(g);
    sheet.rows = rows;
    sheet.cols = cols;
    sheet.target = target;
    sheet.grid_w = cols * cell_w();
    sheet.grid_h = rows * cell_h();
    sheet.orientation = orientation;
    const int half = g.gap / 2;
    const int left = g.margin + floor_div(g.usable_w() - sheet.grid_w, 2) + half;
    const int top = g.margin + floor_div(g.usable_h() - sheet.grid_h, 2) + half;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols && int(sheet.rects.size()) < target; ++c) {
            const int x = left + c * cell_w(), y = top + r * cell_h();
            if (x + copy.width + half <= g.sheet_w - g.margin && y + copy.height + half <= g.sheet_h - g.margin)
                place(sheet, copy, x, y);
        }
    }
    return sheet;
}

void draw_full_guides(Sheet& sheet, int half, Rgb colour) {
    std::set<int> xs, ys;
    for (const PlacedRect& r : sheet.rects) {
        xs.insert({r.left - half, r.right + half});
        ys.insert({r.top - half, r.bottom + half});
    }
    Canvas& canvas = sheet.canvas;
    for (int x : xs) draw_clear_line(canvas, x, 0, x, canvas.height - 1, sheet.rects, half, colour);
    for (int y : ys) draw_clear_line(canvas, 0, y, canvas.width - 1, y, sheet.rects, half, colour);
}

void draw_corner_guides(Sheet& sheet, int gap, int mark, Rgb colour) {
    if (sheet.rects.empty()) return;
    const int half = gap / 2;
    int left = sheet.rects[0].left, top = sheet.rects[0].top, right = sheet.rects[0].right,
        bottom = sheet.rects[0].bottom;
    for (const PlacedRect& r : sheet.rects) {
        left = std::min(left, r.left);
        top = std::min(top, r.top);
        right = std::max(right, r.right);
        bottom = std::max(bottom, r.bottom);
    }
    left -= half, top -= half, right += half, bottom += half;
    const auto line = [&](int x1, int y1, int x2, int y2) {
        draw_clear_line(sheet.canvas, x1, y1, x2, y2, sheet.rects, half, colour);
    };
    line(left - mark, top, left, top);
    line(left, top - mark, left, top);
    line(right, top, right + mark, top);
    line(right, top - mark, right, top);
    line(left - mark, bottom, left, bottom);
    line(left, bottom, left, bottom + mark);
    line(right, bottom, right + mark, bottom);
    line(right, bottom, right, bottom + mark);
    std::set<int> xs, ys;
    for (const PlacedRect& a : sheet.rects) {
        for (const PlacedRect& b : sheet.rects) {
            if (a.top == b.top && a.bottom == b.bottom && a.right + gap == b.left)
                xs.insert(floor_div(a.right + b.left, 2));
            if (a.left == b.left && a.right == b.right && a.bottom + gap == b.top)
                ys.insert(floor_div(a.bottom + b.top, 2));
        }
    }
    for (int x : xs) line(x, top - mark, x, top), line(x, bottom, x, bottom + mark);
    for (int y : ys) line(left - mark, y, left, y), line(right, y, right + mark, y);
}

}  // namespace

Canvas::Canvas(int w, int h, Rgb fill) : width(w), height(h), pixels(std::size_t(w) * h * 3, fill.red) {
    if (fill.red == fill.green && fill.green == fill.blue) return;
    for (std::size_t i = 0; i < pixels.size(); i += 3)
        pixels[i] = fill.red, pixels[i + 1] = fill.green, pixels[i + 2] = fill.blue;
}

Rgb Canvas::at(int x, int y) const {
    const std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
}

void Canvas::set(int x, int y, Rgb colour) {
    std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 3];
    p[0] = colour.red, p[1] = colour.green, p[2] = colour.blue;
}

void draw_clear_line(Canvas& canvas, int x1, int y1, int x2, int y2, const std::vector<PlacedRect>& rects, int half_gap,
                     Rgb colour) {
    const bool vertical = x1 == x2;
    const int fixed = vertical ? x1 : y1;
    if (fixed < 0 || fixed >= (vertical ? canvas.width : canvas.height)) return;
    const int extent = vertical ? canvas.height : canvas.width;
    const int start = std::max(0, vertical ? std::min(y1, y2) : std::min(x1, x2));
    const int end = std::min(extent - 1, vertical ? std::max(y1, y2) : std::max(x1, x2));
    if (start > end) return;
    const int inset = half_gap == 0 ? 1 : 0;
    std::vector<std::pair<int, int>> hidden;
    for (const PlacedRect& r : rects) {
        const int across_lo = vertical ? r.left : r.top, across_hi = vertical ? r.right : r.bottom;
        const int along_lo = vertical ? r.top : r.left, along_hi = vertical ? r.bottom : r.right;
        if (across_lo - half_gap < fixed && fixed < across_hi + half_gap - inset)
            hidden.emplace_back(along_lo - half_gap + 1, along_hi + half_gap - inset - 1);
    }
    std::sort(hidden.begin(), hidden.end());
    const auto draw = [&](int from, int to) {
        for (int i = from; i <= to; ++i) vertical ? canvas.set(fixed, i, colour) : canvas.set(i, fixed, colour);
    };
    int cursor = start;
    for (const auto& [lo, hi] : hidden) {
        if (cursor > end) break;
        if (lo > cursor) draw(cursor, std::min(lo - 1, end));
        cursor = std::max(cursor, hi + 1);
    }
    if (cursor <= end) draw(cursor, end);
}

LayoutResult build_layout_image_builtin(const LayoutRequest& request) {
    PhotoCutter cutter(read_photo(request.photo_path));
    Rgb guide;
    if (request.show_guides) {
        const std::optional<ColourText> colour = parse_colour_text(request.guide_color);
        if (!colour) throw InvalidValue(MESSAGE_BAD_GUIDE_COLOUR);
        guide = {colour->red, colour->green, colour->blue};
    }
    const bool mixed = request.orientation == "mixed";
    vips::VImage photo = cutter.photo();
    if (!mixed && request.photo_w_mm && request.photo_h_mm && *request.photo_w_mm != 0 && *request.photo_h_mm != 0)
        photo = cutter.placed(std::max(1, mm_to_px(*request.photo_w_mm, request.dpi)),
                              std::max(1, mm_to_px(*request.photo_h_mm, request.dpi)), false);

    Geometry g{mm_to_px(request.paper_width_mm, request.dpi), mm_to_px(request.paper_height_mm, request.dpi),
               mm_to_px(PAGE_MARGIN_MM, request.dpi), mm_to_px(request.gap_mm, request.dpi)};
    const bool single =
        request.count.value_or(1) == 1 && request.rows.value_or(1) == 1 && request.cols.value_or(1) == 1;
    const bool sheet_sized = (photo.width() == g.sheet_w && photo.height() == g.sheet_h) ||
                             (photo.width() == g.sheet_h && photo.height() == g.sheet_w);
    if (!mixed && single && sheet_sized) g.gap = 0;

    Sheet sheet = mixed ? compose_mixed(request, cutter, g) : compose_grid(request, photo, g);
    if (request.show_guides) {
        if (request.guide_style == "corners")
            draw_corner_guides(sheet, g.gap, std::max(MIN_CORNER_MARK_PX, mm_to_px(CORNER_MARK_MM, request.dpi)),
                               guide);
        else
            draw_full_guides(sheet, g.gap / 2, guide);
    }
    if (int(sheet.rects.size()) < sheet.target) throw InvalidValue(MESSAGE_NO_FIT);
    std::string orientation = sheet.orientation;
    if (orientation != "mixed" && orientation != "portrait" && orientation != "landscape")
        orientation = sheet.grid_w >= sheet.grid_h ? "landscape" : "portrait";
    const PixelView view{sheet.canvas.pixels.data(), sheet.canvas.width, sheet.canvas.height, 3};
    return {encode_png(view, Resolution{double(request.dpi), double(request.dpi)}),
            sheet.rows,
            sheet.cols,
            int(sheet.rects.size()),
            request.paper_width_mm,
            request.paper_height_mm,
            orientation};
}

namespace {
PatchSeam<LayoutResult(const LayoutRequest&)> layout_engine(build_layout_image_builtin);
}  // namespace

LayoutResult build_layout_image(const LayoutRequest& request) {
    // The sheet's canvas, the photo's copies on their way to it and the PNG.
    const double width = request.paper_width_mm / 25.4 * request.dpi;
    const double height = request.paper_height_mm / 25.4 * request.dpi;
    const double bytes = std::clamp(width, 0.0, 1e6) * std::clamp(height, 0.0, 1e6) * 3 * 3;
    const ImageMemoryBudget::Reservation memory =
        image_memory_budget().reserve(static_cast<std::size_t>(std::min(bytes, 1e15)));
    return layout_engine(request);
}

void set_layout_engine(LayoutEngine engine) { layout_engine.replace(std::move(engine)); }

}  // namespace fotaro::layout
