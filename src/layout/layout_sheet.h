#pragma once
// The print sheet: copies of one photo on a white page, in a grid or in mixed
// rows of one-inch and two-inch photos, with cut guides that never cross a
// photo, written as a PNG that records its resolution.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::layout {

struct LayoutRequest {
    std::filesystem::path photo_path;
    double paper_width_mm = 152;
    double paper_height_mm = 102;
    int dpi = 300;
    std::optional<int> rows;
    std::optional<int> cols;
    bool show_guides = true;
    std::string guide_color = "#D1D5DB";
    std::string guide_style = "full";
    std::optional<double> photo_w_mm;
    std::optional<double> photo_h_mm;
    double gap_mm = 0.0;
    std::string orientation = "auto";
    std::optional<int> count;
    std::optional<int> one_inch_count;
    std::optional<int> two_inch_count;
};

struct LayoutResult {
    std::string png;
    int rows = 0;
    int cols = 0;
    int placed = 0;
    double paper_width_mm = 0;  // as requested
    double paper_height_mm = 0;
    std::string orientation;  // "portrait", "landscape" or "mixed"
};

// The built-in engine. A photo resampled to a size of another shape (by more
// than 1 %: a photo size given, or the kinds of a mixed sheet) is first cut to
// that shape, around the face the installed FaceLocator finds (photo_crop.h),
// else centred; one of that shape within 1 % is resampled as it is.
// Throws InvalidValue with the user's message for a refused guide colour,
// missing mixed counts, or a sheet on which the photos do not fit
// (MESSAGE_NO_FIT); a photo that cannot be read throws vips::VError.
LayoutResult build_layout_image_builtin(const LayoutRequest& request);

// What callers use: the engine in force, the built-in one unless a backend
// patch replaced it.
LayoutResult build_layout_image(const LayoutRequest& request);

// The "layout_engine" seam: the backend patch loader's dispatcher, which runs
// a patch or else the built-in engine with the same request, and answers for
// both (what it throws reaches the caller). An empty function restores the
// built-in engine. Safe to call while requests run.
using LayoutEngine = std::function<LayoutResult(const LayoutRequest&)>;
void set_layout_engine(LayoutEngine engine);

// ---- pieces of the sheet, exposed for tests ----------------------------------

struct Rgb {
    std::uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

// RGB pixels, row after row.
struct Canvas {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    Canvas(int w, int h, Rgb fill);
    Rgb at(int x, int y) const;
    void set(int x, int y, Rgb colour);
};

// A placed photo; right and bottom are exclusive.
struct PlacedRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Draws the vertical (x1 == x2) or horizontal line from (x1, y1) to (x2, y2),
// clipped to the canvas, leaving out every stretch that would cross a placed
// photo widened by half_gap. With half_gap 0 a line on a photo's first or last
// row or column is still drawn.
void draw_clear_line(Canvas& canvas, int x1, int y1, int x2, int y2, const std::vector<PlacedRect>& rects, int half_gap,
                     Rgb colour);

}  // namespace fotaro::layout
