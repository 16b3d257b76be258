#pragma once
// Where photos go on a sheet, in whole sheet pixels: how many rows and columns
// fit, the grid chosen for a number of photos, and the rows of one-inch and
// two-inch photos of the mixed mode.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::layout {

struct GridSize {
    int rows = 0;
    int cols = 0;
    bool operator==(const GridSize&) const = default;
};

// Each photo takes a cell of its own size plus one gap; (0, 0) when the photo
// alone is wider or taller than the area.
GridSize layout_capacity(int avail_w, int avail_h, int photo_w, int photo_h, int gap_px);

struct CountLayout {
    int rows = 0;
    int cols = 0;
    int photo_w = 0;  // one photo in the chosen orientation
    int photo_h = 0;
    std::string orientation;  // "portrait" or "landscape" (turned a quarter)
    int capacity = 0;
    std::int64_t area = 0;  // compares candidates only
};

// The grid for count photos (the page filled when absent) in orientation
// "portrait", "landscape" or, for anything else, the better of the two: the
// most nearly square complete grid, a tie going to fewer rows (landscape) or
// fewer columns (portrait). Throws InvalidValue(MESSAGE_NO_FIT) when none fits.
CountLayout layout_for_count(std::optional<int> count, const std::string& orientation, int avail_w, int avail_h,
                             int normal_w, int normal_h, int gap_px);

struct MixedRow {
    int one_inch = 0;
    int two_inch = 0;
    int width = 0;
    bool operator==(const MixedRow&) const = default;
};

struct MixedLayout {
    int one_w = 0, one_h = 0;  // the one-inch photo as placed
    int two_w = 0, two_h = 0;
    bool one_turned = false;
    bool two_turned = false;
    std::vector<MixedRow> rows;  // from the top
    int width = 0;               // the widest row
    int height = 0;              // rows and the gaps between them
};

// Rows of one_count one-inch and two_count two-inch photos (presets 一寸 and
// 二寸 at dpi) in the area: first with every row of one kind, two-inch rows on
// top, preferring upright one-inch photos; else rows of both kinds. Among
// arrangements the most even free space on both axes wins, then the least.
// Throws InvalidValue(MESSAGE_NO_FIT) when nothing fits.
MixedLayout layout_mixed_rows(int one_count, int two_count, int avail_w, int avail_h, int dpi, int gap_px);

}  // namespace fotaro::layout
