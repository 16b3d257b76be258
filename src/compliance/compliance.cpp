/*
 * Turns a photo and its face landmarks into a rule-by-rule verdict and, where possible, a crop.
 * measure_photo works in source pixels: the eye line limits how far the background is sampled, the
 * background colours locate the crown, and the crown limits which border blocks are judged.
 * check_compliance passes those measurements on twice: check_rules converts them to millimetres at
 * the photo's dpi, while fit_crop derives its own scale from the head size and does not use that
 * dpi. The report collects both results, and compliance_json turns it into the route's answer.
 */
#include "compliance/compliance.h"

#include "core/errors.h"
#include "core/id_photo_vocabulary.h"
#include "layout/colour_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace fotaro::compliance {
using layout::ColourText;
using layout::parse_colour_text;
namespace {

using json = nlohmann::json;
using Colour = std::array<double, 3>;

constexpr double MM_PER_INCH = 25.4;
// Stands for a missing bound, both in a document range with no upper limit and in an Interval that
// nothing has narrowed yet.
constexpr double INF = std::numeric_limits<double>::infinity();

// Face-mesh indices.
constexpr std::size_t CHIN = 152;
// The crown scan starts here, or at the eye line if that lies higher in the image.
constexpr std::size_t FOREHEAD = 10;
constexpr std::size_t RIGHT_EYE_OUTER = 33, RIGHT_EYE_INNER = 133;
constexpr std::size_t LEFT_EYE_OUTER = 263, LEFT_EYE_INNER = 362;
constexpr std::size_t RIGHT_CHEEK = 234, LEFT_CHEEK = 454;
// The face oval from the ears down the jaw, both sides: the head's width is
// measured between its outermost points.
constexpr std::size_t FACE_SIDES[] = {127, 234, 93, 132, 58, 172, 356, 454, 323, 361, 288, 397};

// RGB distance under which a pixel counts as the background of its row.
constexpr double BACKGROUND_MATCH = 45;
// The two side bands of a row describe its background only when they agree.
constexpr double SIDE_AGREEMENT = 30;
// Share of a row's centre strip that must match the background above the head.
constexpr double BACKGROUND_ROW_SHARE = 0.9;

// Limits for check_rules. The first four are RGB distances like the ones above, so a grey shift of
// 10 in each channel counts as about 17.3.
constexpr double MAX_BACKGROUND_TEXTURE = 12;
constexpr double MAX_BACKGROUND_UNEVENNESS = 25;
constexpr double MAX_GRADIENT_STEP = 12;
constexpr double MAX_BACKGROUND_DISTANCE = 60;
// Wide enough to absorb rounding to whole pixels: at 300 dpi half a pixel is about 0.04 mm.
constexpr double SIZE_TOLERANCE_MM = 0.5;

// Crops aim inside this inner share of each allowed range, so that the
// landmarks found again on the crop still pass.
constexpr double CROP_RANGE_INNER = 0.6;
// Composition of a crop for documents without head rules: head height and
// crown margin as shares of the photo height.
constexpr double COMPOSITION_HEAD_SHARE = 0.62;
constexpr double COMPOSITION_CROWN_MIN = 0.06, COMPOSITION_CROWN_MAX = 0.14;
// Steps tried on each side of the preferred scale, each one fortieth of the allowed scale
// interval.
constexpr int CROP_SCALE_STEPS = 40;

constexpr const char* MESSAGE_FEW_LANDMARKS = "人脸关键点不足，无法检查";
// fit_crop reports one of these four, the first obstacle it meets, in the order tilt, crown at the
// edge, proportions, and then edge or resolution after the search.
constexpr const char* REASON_TILT = "头部倾斜超过允许角度，裁剪无法纠正";
constexpr const char* REASON_PROPORTIONS = "头部宽高比例无法同时满足头宽和头高要求";
constexpr const char* REASON_EDGE = "头部离原图边缘太近，无法裁出合规照片";
constexpr const char* REASON_RESOLUTION = "人脸太小，裁剪后达不到 300 dpi 所需的分辨率";

double distance(const Colour& a, const Colour& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// x and y must lie inside the image; callers clamp or clip them first.
Colour colour_at(const RgbImage& image, int x, int y) {
    const std::uint8_t* p = image.at(x, y);
    return {double(p[0]), double(p[1]), double(p[2])};
}

// Mean over the pixels [x0, x1) x [y0, y1), clipped to the image.
Colour mean_colour(const RgbImage& image, int x0, int y0, int x1, int y1) {
    // Clipping lets callers pass blocks that overhang the right or bottom edge.
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, image.width), y1 = std::min(y1, image.height);
    Colour sum{};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += image.at(x, y)[c];
    // The floor of 1 makes an area with no pixels come out black instead of dividing by zero.
    const double count = std::max(1, (x1 - x0) * (y1 - y0));
    return {sum[0] / count, sum[1] / count, sum[2] / count};
}

Colour midpoint(const Colour& a, const Colour& b) { return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; }

// Width of the border strips used for sampling: 4% of the shorter side, at least 2 pixels. A 295 x
// 413 image gives 11.8, rounded to 12.
int border_band(const RgbImage& image) {
    return std::max(2, int(std::lround(0.04 * std::min(image.width, image.height))));
}

// The background colour of each row in [0, rows): the mean of its two side
// bands where they agree, else the last such colour above it. A vertical
// gradient is followed row by row; hair or shoulders at one side are skipped.
std::vector<Colour> row_backgrounds(const RgbImage& image, int rows) {
    const int band = border_band(image);
    std::vector<Colour> backgrounds(std::max(rows, 1));
    // The mean of the whole top row serves until the first row whose sides agree, so every entry
    // has a colour.
    Colour carried = mean_colour(image, 0, 0, image.width, 1);
    for (int y = 0; y < rows; ++y) {
        const Colour left = mean_colour(image, 0, y, band, y + 1);
        const Colour right = mean_colour(image, image.width - band, y, image.width, y + 1);
        if (distance(left, right) <= SIDE_AGREEMENT) carried = midpoint(left, right);
        backgrounds[y] = carried;
    }
    return backgrounds;
}

bool matches(const RgbImage& image, int x, int y, const Colour& background) {
    return distance(colour_at(image, x, y), background) < BACKGROUND_MATCH;
}

// Both x0 and x1 are included. A strip 21 pixels wide needs 18.9 matches, so 19 pixels must match
// and two may be stray hairs or noise.
bool row_is_background(const RgbImage& image, int y, int x0, int x1, const Colour& background) {
    int matching = 0;
    for (int x = x0; x <= x1; ++x) matching += matches(image, x, y, background);
    return matching >= BACKGROUND_ROW_SHARE * (x1 - x0 + 1);
}

PixelPoint middle(const PixelPoint& a, const PixelPoint& b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// Landmarks can fall outside the image, so the rounded position is pulled to the nearest valid
// row. The image must have at least one row, as std::clamp needs ordered bounds.
int clamp_row(const RgbImage& image, double y) { return std::clamp(int(std::lround(y)), 0, image.height - 1); }
int clamp_column(const RgbImage& image, double x) { return std::clamp(int(std::lround(x)), 0, image.width - 1); }

// The crown: scanning up from the forehead, the first run of background rows
// in the strip over the face centre; the top edge when there is none.
void find_crown(const RgbImage& image, const std::vector<Colour>& backgrounds, double face_width, PhotoMeasurements& m,
                double forehead_y) {
    // The strip reaches a tenth of the face width to each side of the centre.
    const int half = std::max(1, int(0.1 * face_width));
    const int x0 = clamp_column(image, m.centre_x - half), x1 = clamp_column(image, m.centre_x + half);
    // About 1% of the image height, at least two rows, so one matching row inside the hair does
    // not end the scan. A height of 413 needs 4 rows.
    const int run_needed = std::max(2, image.height / 100);
    int run = 0;
    // backgrounds must reach down to the starting row; measure_photo fills it to the eye line and
    // starts no lower than that.
    for (int y = clamp_row(image, forehead_y); y >= 0; --y) {
        if (!row_is_background(image, y, x0, x1, backgrounds[y])) {
            run = 0;
        } else if (++run >= run_needed) {
            // y is the top row of the run, so this is the first row below it. With 4 rows needed
            // and rows 59 to 56 matching, y is 56 and the crown is 60.
            m.crown_y = y + run;
            return;
        }
    }
    // The scan reached the top without a full run. Matching rows that touch the edge still count
    // as a thin margin: rows 1 and 0 give a crown at 2. Only when row 0 itself fails to match is
    // the crown flagged as being at the edge, which makes fit_crop refuse.
    m.crown_y = run;
    m.crown_at_edge = run == 0;
}

// One square of the border: its mean colour and the RMS distance of its pixels from that mean.
struct Block {
    Colour mean;
    double rms = 0;
};

// Takes two passes, since the deviation needs the finished mean. The loops clip exactly as
// mean_colour does, so both cover the same pixels; a block with none gets a deviation of 0.
Block block_of(const RgbImage& image, int x0, int y0, int x1, int y1) {
    Block block{mean_colour(image, x0, y0, x1, y1)};
    double sum = 0;
    int count = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, image.height); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, image.width); ++x, ++count) {
            const double d = distance(colour_at(image, x, y), block.mean);
            sum += d * d;
        }
    block.rms = count ? std::sqrt(sum / count) : 0;
    return block;
}

// The border band above the crown cut into square blocks: the top band left
// to right, then each side band top to bottom. Lower down, hair may reach the
// sides of a photo that is otherwise right.
std::vector<std::vector<Block>> border_blocks(const RgbImage& image, double crown_y) {
    const int band = border_band(image);
    // Three separate runs keep the last block of one band from being compared as a neighbour of
    // the first block of the next.
    std::vector<std::vector<Block>> runs(3);
    for (int x = 0; x < image.width; x += band) runs[0].push_back(block_of(image, x, 0, x + band, band));
    // Takes only blocks that end at or above the crown, but the limit is at least two bands, so
    // each side gives at least one block. With a band of 12 and a crown at 60, blocks start at 12,
    // 24, 36 and 48.
    for (int y = band; y + band <= std::max(int(crown_y), band * 2); y += band) {
        runs[1].push_back(block_of(image, 0, y, band, y + band));
        runs[2].push_back(block_of(image, image.width - band, y, image.width, y + band));
    }
    return runs;
}

BackgroundStats background_stats(const RgbImage& image, double crown_y) {
    const auto runs = border_blocks(image, crown_y);
    BackgroundStats stats;
    // The reported colour comes from the top band alone; the side blocks affect only the three
    // evenness figures.
    stats.mean = mean_colour(image, 0, 0, image.width, border_band(image));
    Colour all{};
    int count = 0;
    for (const auto& run : runs)
        for (const Block& block : run) {
            for (int c = 0; c < 3; ++c) all[c] += block.mean[c];
            ++count;
            stats.texture = std::max(stats.texture, block.rms);
        }
    // Each block weighs the same here, even one cut narrow by the right edge.
    for (double& c : all) c /= std::max(count, 1);
    for (const auto& run : runs)
        for (std::size_t i = 0; i < run.size(); ++i) {
            // Distance from the overall mean and distance between neighbours tell a gradient from
            // a patch. If blue rises by 10 per block over seven blocks, each step is only 10, yet
            // the end blocks lie 30 from that run's mean.
            stats.unevenness = std::max(stats.unevenness, distance(run[i].mean, all));
            if (i > 0) stats.gradient_step = std::max(stats.gradient_step, distance(run[i].mean, run[i - 1].mean));
        }
    return stats;
}

}  // namespace

PhotoMeasurements measure_photo(const RgbImage& image, const std::vector<PixelPoint>& landmarks) {
    // This check keeps the fixed indices in range; the highest one used is 454.
    if (landmarks.size() < MESH_POINTS) throw InvalidValue(MESSAGE_FEW_LANDMARKS);
    PhotoMeasurements m;
    m.chin_y = landmarks[CHIN].y;
    m.eye_right = middle(landmarks[RIGHT_EYE_OUTER], landmarks[RIGHT_EYE_INNER]);
    m.eye_left = middle(landmarks[LEFT_EYE_OUTER], landmarks[LEFT_EYE_INNER]);
    m.eye_y = (m.eye_right.y + m.eye_left.y) / 2;
    // Image y grows downwards, hence the right eye minus the left for y. With the right eye at
    // (100, 210) and the left at (200, 200), atan2(10, 100) gives about 5.7 degrees.
    m.tilt_degrees = std::atan2(m.eye_right.y - m.eye_left.y, m.eye_left.x - m.eye_right.x) * 180 / std::numbers::pi;
    const PixelPoint cheek_right = landmarks[RIGHT_CHEEK], cheek_left = landmarks[LEFT_CHEEK];
    m.centre_x = (cheek_right.x + cheek_left.x) / 2;
    // At least one pixel, even if the cheek points coincide.
    const double face_width = std::max(1.0, std::abs(cheek_left.x - cheek_right.x));
    // Both edges start at the centre and only move outwards, so the centre lies between them.
    m.head_left = m.head_right = m.centre_x;
    for (std::size_t i : FACE_SIDES) {
        m.head_left = std::min(m.head_left, landmarks[i].x);
        m.head_right = std::max(m.head_right, landmarks[i].x);
    }

    // The order matters from here: find_crown reads these row colours, and background_stats needs
    // the crown it sets. Rows below the eyes are not scanned, so they are not sampled.
    const auto backgrounds = row_backgrounds(image, clamp_row(image, m.eye_y) + 1);
    find_crown(image, backgrounds, face_width, m, std::min(landmarks[FOREHEAD].y, m.eye_y));
    m.background = background_stats(image, m.crown_y);
    return m;
}

// For example, 35 x 45 mm at 300 dpi gives 413.4 x 531.5, rounded to 413 x 531.
std::array<int, 2> document_pixel_size(const DocumentRules& document, double dpi) {
    return {int(std::lround(document.width_mm / MM_PER_INCH * dpi)),
            int(std::lround(document.height_mm / MM_PER_INCH * dpi))};
}

namespace {

// Both limits are inclusive. An infinite max leaves only the lower limit to test.
RuleResult rule(const char* id, const char* name, double value, const char* unit, double min, double max) {
    return {id, name, value, unit, min, max, value >= min && value <= max, ""};
}

// A range the document does not set adds no result, so the length of the list varies by document.
void add_range_rule(std::vector<RuleResult>& rules, const char* id, const char* name, double value,
                    const std::optional<MmRange>& range) {
    if (range) rules.push_back(rule(id, name, value, "mm", range->min, range->max));
}

RuleResult background_colour_rule(const DocumentRules& document, const Colour& mean) {
    double best = INF;
    std::string nearest;
    for (const char* hex : document.backgrounds) {
        const ColourText rgb = parse_colour_text(hex).value();
        const double d = distance(mean, {double(rgb.red), double(rgb.green), double(rgb.blue)});
        // On a tie the colour listed first wins.
        if (d >= best) continue;
        best = d;
        nearest = hex;
        // Shows the user a name where BG_COLORS has the same colour text; otherwise the text from
        // the document stays.
        for (const NamedColour& named : BG_COLORS)
            if (nearest == named.colour) nearest = named.name;
    }
    RuleResult result = rule("background_colour", "背景颜色", best, "ΔRGB", 0, MAX_BACKGROUND_DISTANCE);
    result.detail = "最接近 " + nearest;
    return result;
}

// Passes only when exactly one face was found. Ignored faces are part of the found count, so one
// large face beside one small one gives 2 and fails, though the large one is still measured and
// cropped.
RuleResult face_count_rule(const FaceCount& faces) {
    RuleResult result = rule("face_count", "人脸数量", double(faces.found), "", 1, 1);
    if (faces.ignored > 0)
        result.detail = "另有 " + std::to_string(faces.ignored) + " 张较小的人脸已忽略，按最大的人脸检查和裁剪";
    return result;
}

std::vector<RuleResult> check_rules(const DocumentRules& doc, const RgbImage& image, double dpi,
                                    const PhotoMeasurements& m, const FaceCount& faces) {
    // At 300 dpi this is about 11.8, so a head 500 pixels high measures about 42.3 mm.
    const double px_per_mm = dpi / MM_PER_INCH;
    auto mm = [&](double px) { return px / px_per_mm; };
    std::vector<RuleResult> rules;
    rules.push_back(face_count_rule(faces));
    rules.push_back(rule("photo_width", "照片宽度", mm(image.width), "mm", doc.width_mm - SIZE_TOLERANCE_MM,
                         doc.width_mm + SIZE_TOLERANCE_MM));
    rules.push_back(rule("photo_height", "照片高度", mm(image.height), "mm", doc.height_mm - SIZE_TOLERANCE_MM,
                         doc.height_mm + SIZE_TOLERANCE_MM));
    add_range_rule(rules, "head_width", "头部宽度", mm(m.head_right - m.head_left), doc.head_width);
    add_range_rule(rules, "head_height", "头部高度（下巴到头顶）", mm(m.chin_y - m.crown_y), doc.head_height);
    add_range_rule(rules, "crown_margin", "头顶到上边缘", mm(m.crown_y), doc.crown_margin);
    add_range_rule(rules, "chin_margin", "下巴到下边缘", mm(image.height - m.chin_y), doc.chin_margin);
    add_range_rule(rules, "eye_height", "眼睛到下边缘", mm(image.height - m.eye_y), doc.eye_height);
    rules.push_back(rule("tilt", "头部倾斜", std::abs(m.tilt_degrees), "°", 0, doc.max_tilt_degrees));
    rules.push_back(rule("centre_offset", "面部居中偏移", mm(std::abs(m.centre_x - image.width / 2.0)), "mm", 0,
                         doc.max_centre_offset_mm));
    rules.push_back(background_colour_rule(doc, m.background.mean));
    rules.push_back(rule("background_texture", "背景纹理", m.background.texture, "ΔRGB", 0, MAX_BACKGROUND_TEXTURE));
    // Both branches use the same rule id, but a document that allows gradients is judged on steps
    // between neighbouring blocks instead of distance from the overall mean.
    if (doc.gradient_allowed) {
        rules.push_back(
            rule("background_uniform", "背景渐变平滑", m.background.gradient_step, "ΔRGB", 0, MAX_GRADIENT_STEP));
    } else {
        rules.push_back(
            rule("background_uniform", "背景均匀", m.background.unevenness, "ΔRGB", 0, MAX_BACKGROUND_UNEVENNESS));
    }
    return rules;
}

// A range of scales or positions that starts unbounded and is narrowed by each condition.
// Conditions that contradict each other leave lo above hi, which is how the callers learn that no
// solution exists; a single point still counts as room.
struct Interval {
    double lo = -INF;
    double hi = INF;
    bool empty() const { return lo > hi; }
    void meet(double low, double high) { lo = std::max(lo, low), hi = std::min(hi, high); }
    // The middle, or the finite end when only one is finite.
    double target() const { return std::isinf(lo) ? hi : std::isinf(hi) ? lo : (lo + hi) / 2; }
};

// The inner part of a range a crop aims for.
MmRange inner(const MmRange& range) {
    // An open range has no width to shrink, so the crop aims at least 1 mm above its minimum.
    if (std::isinf(range.max)) return {range.min + 1, range.max};
    // Takes a fifth of the width off each end: 32 to 36 becomes 32.8 to 35.2.
    const double shrink = (range.max - range.min) * (1 - CROP_RANGE_INNER) / 2;
    return {range.min + shrink, range.max - shrink};
}

// Where the crop's top edge may lie at s pixels per millimetre.
Interval vertical_room(const DocumentRules& doc, const PhotoMeasurements& m, double s) {
    const double h = doc.height_mm * s;
    Interval top;
    // The margin equals (crown_y - top) / s, so the largest margin gives the smallest top. With
    // the crown at 200, s of 10 and an inner range of 3 to 5, the top lies between 150 and 170.
    if (doc.crown_margin) {
        const MmRange r = inner(*doc.crown_margin);
        top.meet(m.crown_y - r.max * s, m.crown_y - r.min * s);
    }
    // Chin and eye limits are measured from the bottom edge at top + h, so here a larger margin
    // moves the top down.
    if (doc.chin_margin) {
        const MmRange r = inner(*doc.chin_margin);
        top.meet(m.chin_y + r.min * s - h, m.chin_y + r.max * s - h);
    }
    if (doc.eye_height) {
        const MmRange r = inner(*doc.eye_height);
        top.meet(m.eye_y + r.min * s - h, m.eye_y + r.max * s - h);
    }
    if (!doc.crown_margin && !doc.chin_margin && !doc.eye_height)
        top.meet(m.crown_y - COMPOSITION_CROWN_MAX * h, m.crown_y - COMPOSITION_CROWN_MIN * h);
    top.meet(-INF, m.crown_y - 0.02 * h);  // the whole head inside
    return top;
}

// Pixels per millimetre the head rules allow, and the one aimed for.
Interval scale_room(const DocumentRules& doc, const PhotoMeasurements& m, double& preferred) {
    const double head_h = m.chin_y - m.crown_y, head_w = m.head_right - m.head_left;
    Interval scale{0, INF};
    preferred = 0;
    if (doc.head_width) {
        const MmRange r = inner(*doc.head_width);
        // A head that must be larger in millimetres leaves fewer pixels for each one, so the
        // range's max gives the lowest scale. A head 400 pixels wide allowed 20 to 25 mm permits
        // 16 to 20 pixels per millimetre.
        scale.meet(head_w / r.max, head_w / r.min);
        preferred = head_w / r.middle();
    }
    if (doc.head_height) {
        const MmRange r = inner(*doc.head_height);
        scale.meet(head_h / r.max, head_h / r.min);
        // When both head rules exist, the height decides the preferred scale, while the limits of
        // both still apply.
        preferred = head_h / r.middle();
    }
    // Without head rules the head aims at 62% of the photo height, with 10% of leeway in scale
    // either way.
    if (!doc.head_width && !doc.head_height) {
        preferred = head_h / (COMPOSITION_HEAD_SHARE * doc.height_mm);
        scale.meet(preferred * 0.9, preferred * 1.1);
    }
    // The height's preference can fall outside what the width allows. The inner max keeps the
    // clamp bounds ordered when the two rules contradict each other; the caller then rejects the
    // empty interval.
    preferred = std::clamp(preferred, scale.lo, std::max(scale.lo, scale.hi));
    return scale;
}

// The crop at s pixels per millimetre, when the source has room for it.
std::optional<CropRect> crop_at(const DocumentRules& doc, const PhotoMeasurements& m, const RgbImage& image, double s) {
    const double w = doc.width_mm * s, h = doc.height_mm * s;
    Interval top = vertical_room(doc, m, s);
    // Taken before the image bounds narrow the interval, so the edge of the source shifts the crop
    // only when it must. With room from 100 to 140 and a source limit of 130, the target stays 120
    // instead of dropping to 115.
    const double y_target = top.target();
    top.meet(0, image.height - h);
    Interval left;
    // Uses half the allowed offset, leaving the rest for landmarks that move slightly when found
    // again on the crop.
    const double x_centred = m.centre_x - w / 2, slack = doc.max_centre_offset_mm * s / 2;
    left.meet(x_centred - slack, x_centred + slack);
    // A crop wider than the source makes the upper bound negative and the interval empty.
    left.meet(0, image.width - w);
    if (top.empty() || left.empty()) return std::nullopt;
    CropRect crop{int(std::lround(std::clamp(x_centred, left.lo, left.hi))),
                  int(std::lround(std::clamp(y_target, top.lo, top.hi))), int(std::lround(w)), int(std::lround(h))};
    // Position and size are rounded separately and can overshoot by a pixel: in a source 1000
    // wide, 599.5 and 400.5 become 600 and 401, so the width is cut to 400.
    crop.width = std::min(crop.width, image.width - crop.x);
    crop.height = std::min(crop.height, image.height - crop.y);
    return crop;
}

std::optional<CropRect> fit_crop(const DocumentRules& doc, const PhotoMeasurements& m, const RgbImage& image,
                                 std::string& reason) {
    // Cropping cannot turn a head, and a crown at the edge has no reliable height to scale from,
    // so both cases end before any scale is computed.
    if (std::abs(m.tilt_degrees) > doc.max_tilt_degrees) return reason = REASON_TILT, std::nullopt;
    if (m.crown_at_edge) return reason = REASON_EDGE, std::nullopt;
    double preferred = 0;
    const Interval scale = scale_room(doc, m, preferred);
    if (scale.empty()) return reason = REASON_PROPORTIONS, std::nullopt;
    // The output size at 300 dpi divided by the largest enlargement: a document 413 pixels wide
    // needs a crop at least 207 pixels wide.
    const int min_width = int(std::ceil(document_pixel_size(doc, DEFAULT_COMPLIANCE_DPI)[0] / MAX_CROP_UPSCALE));
    const double step = (scale.hi - scale.lo) / CROP_SCALE_STEPS;
    bool sharp_enough = false;
    // The preferred scale first, then outwards alternately.
    for (int k = 0; k <= 2 * CROP_SCALE_STEPS; ++k) {
        // k of 0, 1, 2, 3, 4 gives offsets of 0, +1, -1, +2 and -2 steps. Forty steps each way
        // span the whole interval even when the preferred scale sits at one end.
        const double s = preferred + (k % 2 ? 1 : -1) * ((k + 1) / 2) * step;
        // A step of zero means a single allowed scale, which k = 0 has already tried.
        if (s < scale.lo || s > scale.hi || (k > 0 && step <= 0)) continue;
        if (doc.width_mm * s < min_width) continue;
        // Remembers that some scale had enough pixels, so a failed search can blame the source's
        // edges instead of the face size.
        sharp_enough = true;
        if (auto crop = crop_at(doc, m, image, s)) return crop;
    }
    reason = sharp_enough ? REASON_EDGE : REASON_RESOLUTION;
    return std::nullopt;
}

// Equal limits are tested first and an open max before a zero min, so each range gets its shortest
// form: 1 to 1 gives "1", 0 to 25 gives "≤ 25 ΔRGB", and 32 to 36 gives "32–36 mm". The degree
// sign follows its number without a space.
json range_text(const RuleResult& r) {
    auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", std::round(v * 10) / 10);
        return std::string(text);
    };
    const std::string unit = r.unit.empty() ? "" : (r.unit == "°" ? r.unit : " " + r.unit);
    if (r.min == r.max) return number(r.min) + unit;
    if (std::isinf(r.max)) return "≥ " + number(r.min) + unit;
    if (r.min == 0) return "≤ " + number(r.max) + unit;
    return number(r.min) + "–" + number(r.max) + unit;
}

// The value is rounded for display only; pass was decided on the exact one, so 36.04 against a
// limit of 36 shows as 36 and fails. An open max is sent as null because JSON has no infinity.
json rule_json(const RuleResult& r) {
    return {{"id", r.id},
            {"name", r.name},
            {"value", std::round(r.value * 10) / 10},
            {"unit", r.unit},
            {"min", r.min},
            {"max", std::isinf(r.max) ? json(nullptr) : json(r.max)},
            {"allowed", range_text(r)},
            {"pass", r.pass},
            {"detail", r.detail}};
}

json band_json(const char* id, const char* label, double y0, double y1) {
    return {{"id", id}, {"label", label}, {"y0", y0}, {"y1", y1}};
}

// The allowed positions of the crown, the chin and the eye line on this image.
json bands_json(const ComplianceReport& report) {
    const DocumentRules& doc = *report.document;
    // Bands are in pixels of the checked photo and show the full allowed ranges, not the inner
    // share a crop aims for. A margin the document does not set gets no band.
    const double ppm = report.dpi / MM_PER_INCH, h = report.height;
    json bands = json::array();
    if (doc.crown_margin)
        bands.push_back(band_json("crown", "头顶范围", doc.crown_margin->min * ppm, doc.crown_margin->max * ppm));
    // Measured up from the bottom edge, so the largest margin gives the upper line; an open or
    // very large one stops at the top of the photo.
    if (doc.chin_margin)
        bands.push_back(band_json("chin", "下巴范围", std::max(0.0, h - doc.chin_margin->max * ppm),
                                  h - doc.chin_margin->min * ppm));
    if (doc.eye_height)
        bands.push_back(band_json("eyes", "眼睛范围", h - doc.eye_height->max * ppm, h - doc.eye_height->min * ppm));
    return bands;
}

json document_json(const DocumentRules& doc) {
    json backgrounds = json::array();
    for (const char* hex : doc.backgrounds) backgrounds.push_back(hex);
    return {{"id", doc.id},
            {"name", doc.name},
            {"width_mm", doc.width_mm},
            {"height_mm", doc.height_mm},
            {"backgrounds", backgrounds},
            {"gradient_allowed", doc.gradient_allowed}};
}

}  // namespace

ComplianceReport check_compliance(const DocumentRules& document, const RgbImage& image, double dpi,
                                  const std::vector<PixelPoint>& landmarks, FaceCount faces) {
    ComplianceReport report;
    report.faces = faces;
    // The report keeps a pointer, not a copy, so the document must outlive it.
    report.document = &document;
    // A missing or non-positive resolution falls back to the default before anything is converted
    // to millimetres.
    report.dpi = dpi > 0 ? dpi : DEFAULT_COMPLIANCE_DPI;
    report.width = image.width;
    report.height = image.height;
    report.measured = measure_photo(image, landmarks);
    report.rules = check_rules(document, image, report.dpi, report.measured, faces);
    report.passed = std::all_of(report.rules.begin(), report.rules.end(), [](const RuleResult& r) { return r.pass; });
    // Tried whether or not the rules passed. When it fails, crop stays unset and crop_reason says
    // why.
    report.crop = fit_crop(document, report.measured, image, report.crop_reason);
    return report;
}

// Needs a report filled by check_compliance, since a default one has a null document and this
// function dereferences it.
json compliance_json(const ComplianceReport& report) {
    const PhotoMeasurements& m = report.measured;
    json rules = json::array();
    for (const RuleResult& r : report.rules) rules.push_back(rule_json(r));
    json crop = nullptr;
    if (report.crop)
        crop = {{"x", report.crop->x},
                {"y", report.crop->y},
                {"width", report.crop->width},
                {"height", report.crop->height}};
    // The output size is given at 300 dpi whatever the photo's own dpi, matching the size fit_crop
    // used for its resolution limit.
    const auto out = document_pixel_size(*report.document, DEFAULT_COMPLIANCE_DPI);
    return {{"document", document_json(*report.document)},
            {"dpi", report.dpi},
            {"width", report.width},
            {"height", report.height},
            {"rules", rules},
            {"faces", {{"found", report.faces.found}, {"ignored", report.faces.ignored}}},
            {"passed", report.passed},
            {"verdict", report.passed ? "合格" : "不合格"},
            {"overlay",
             {{"crown_y", m.crown_y},
              {"chin_y", m.chin_y},
              {"eye_y", m.eye_y},
              {"eye_right", {m.eye_right.x, m.eye_right.y}},
              {"eye_left", {m.eye_left.x, m.eye_left.y}},
              {"head_left", m.head_left},
              {"head_right", m.head_right},
              {"centre_x", m.centre_x},
              {"crown_at_edge", m.crown_at_edge},
              {"bands", bands_json(report)}}},
            {"crop", crop},
            {"crop_reason", report.crop_reason},
            {"output", {{"width", out[0]}, {"height", out[1]}, {"dpi", DEFAULT_COMPLIANCE_DPI}}}};
}

json document_list_json() {
    json list = json::array();
    // Entries have the same shape as the document in a check answer and keep the order of
    // document_rules.
    for (const DocumentRules& doc : document_rules()) list.push_back(document_json(doc));
    return list;
}

}  // namespace fotaro::compliance
