#include "color_adjustment/face_mesh.h"

#include "core/parallel_ranges.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace fotaro {
namespace {

constexpr int SHORT_RANGE_SIZE = 128;
constexpr int FULL_RANGE_SIZE = 192;
constexpr int MESH_SIZE = 192;
constexpr int REGRESSORS = 16;
constexpr double NMS_IOU = 0.3;
// The mesh crop is this much larger than the detected box's longer side.
constexpr double MESH_CROP_SCALE = 1.5;

// Where output pixel (u, v) of a sampled square reads the image: at
// origin + u * axis_u + v * axis_v, in image pixels (pixel i spans i ... i + 1).
struct Placement {
    double origin_x = 0, origin_y = 0;
    double u_x = 0, u_y = 0;  // image step for one output pixel to the right
    double v_x = 0, v_y = 0;  // image step for one output pixel down

    double image_x(double u, double v) const { return origin_x + u * u_x + v * v_x; }
    double image_y(double u, double v) const { return origin_y + u * u_y + v * v_y; }
};

// Bilinear read of the RGB image at (x, y); black outside it.
void bilinear(const Image& image, double x, double y, double rgb[3]) {
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    const double fx = std::max(0.0, x - 0.5), fy = std::max(0.0, y - 0.5);
    const int x0 = std::min(static_cast<int>(fx), image.width() - 1);
    const int y0 = std::min(static_cast<int>(fy), image.height() - 1);
    const int x1 = std::min(x0 + 1, image.width() - 1), y1 = std::min(y0 + 1, image.height() - 1);
    const double wx = std::min(1.0, fx - x0), wy = std::min(1.0, fy - y0);
    const std::uint8_t* a = image.pixel(x0, y0);
    const std::uint8_t* b = image.pixel(x1, y0);
    const std::uint8_t* c = image.pixel(x0, y1);
    const std::uint8_t* d = image.pixel(x1, y1);
    for (int k = 0; k < 3; ++k) {
        rgb[k] = (a[k] * (1 - wx) + b[k] * wx) * (1 - wy) + (c[k] * (1 - wx) + d[k] * wx) * wy;
    }
}

// One bilinear read position along an axis, as bilinear() computes it.
struct AxisTap {
    int low = 0, high = 0;
    double weight = 0;  // of high
    bool inside = false;
};

AxisTap axis_tap(double at, int size) {
    if (at < 0 || at >= size) return {};
    const double f = std::max(0.0, at - 0.5);
    const int low = std::min(static_cast<int>(f), size - 1);
    return {low, std::min(low + 1, size - 1), std::min(1.0, f - low), true};
}

// sample_square for a square whose rows run along the image's (no turn): the
// read positions along each axis are worked out once, the same reads as
// bilinear() at each of them.
void sample_upright(const Image& image, const Placement& at, int size, int n, double scale, float low,
                    std::vector<float>& tensor) {
    std::vector<AxisTap> columns(static_cast<std::size_t>(size) * n);
    for (int col = 0; col < size; ++col) {
        for (int sx = 0; sx < n; ++sx) {
            columns[static_cast<std::size_t>(col) * n + sx] =
                axis_tap(at.origin_x + (col + (sx + 0.5) / n) * at.u_x, image.width());
        }
    }
    parallel_ranges(static_cast<std::size_t>(size), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            std::vector<double> sums(static_cast<std::size_t>(size) * 3, 0.0);
            for (int sy = 0; sy < n; ++sy) {
                const AxisTap y =
                    axis_tap(at.origin_y + (static_cast<double>(row) + (sy + 0.5) / n) * at.v_y, image.height());
                if (!y.inside) continue;
                const std::uint8_t* top = image.pixel(0, y.low);
                const std::uint8_t* bottom = image.pixel(0, y.high);
                for (int col = 0; col < size; ++col) {
                    double* sum = sums.data() + static_cast<std::size_t>(col) * 3;
                    for (int sx = 0; sx < n; ++sx) {
                        const AxisTap& x = columns[static_cast<std::size_t>(col) * n + sx];
                        if (!x.inside) continue;
                        const std::uint8_t* a = top + static_cast<std::size_t>(x.low) * 3;
                        const std::uint8_t* b = top + static_cast<std::size_t>(x.high) * 3;
                        const std::uint8_t* c = bottom + static_cast<std::size_t>(x.low) * 3;
                        const std::uint8_t* d = bottom + static_cast<std::size_t>(x.high) * 3;
                        for (int k = 0; k < 3; ++k) {
                            sum[k] += (a[k] * (1 - x.weight) + b[k] * x.weight) * (1 - y.weight) +
                                      (c[k] * (1 - x.weight) + d[k] * x.weight) * y.weight;
                        }
                    }
                }
            }
            float* out = tensor.data() + row * static_cast<std::size_t>(size) * 3;
            for (std::size_t i = 0; i < sums.size(); ++i) out[i] = static_cast<float>(low + sums[i] * scale);
        }
    });
}

// Samples a size x size RGB tensor (row-major, channels last) from the image,
// mapping bytes 0 ... 255 to low ... high. Where one output pixel covers
// several image pixels it averages up to 4 x 4 bilinear reads, so that a large
// photo shrinks with little aliasing: upright squares read at most 1 pixel
// apart, turned ones (the mesh's, which costlier reads) at most 2 pixels apart,
// each bilinear read already blending 2 x 2 pixels.
// max_reads caps the reads per output pixel along each axis.
std::vector<float> sample_square(const Image& image, const Placement& at, int size, float low, float high,
                                 int max_reads = 4) {
    const double step = std::max(std::hypot(at.u_x, at.u_y), std::hypot(at.v_x, at.v_y));
    const bool upright = at.u_y == 0 && at.v_x == 0;
    const int n = std::clamp(static_cast<int>(std::ceil(upright ? step : step / 2)), 1, max_reads);
    const double scale = (high - low) / 255.0 / (n * n);
    std::vector<float> tensor(static_cast<std::size_t>(size) * size * 3);
    if (upright) {
        sample_upright(image, at, size, n, scale, low, tensor);
        return tensor;
    }
    parallel_ranges(static_cast<std::size_t>(size), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            for (int col = 0; col < size; ++col) {
                double sum[3] = {0, 0, 0};
                for (int sy = 0; sy < n; ++sy) {
                    for (int sx = 0; sx < n; ++sx) {
                        const double u = col + (sx + 0.5) / n, v = static_cast<double>(row) + (sy + 0.5) / n;
                        double rgb[3];
                        bilinear(image, at.image_x(u, v), at.image_y(u, v), rgb);
                        for (int k = 0; k < 3; ++k) sum[k] += rgb[k];
                    }
                }
                float* out = tensor.data() + (row * size + static_cast<std::size_t>(col)) * 3;
                for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(low + sum[k] * scale);
            }
        }
    });
    return tensor;
}

double sigmoid(double logit) { return 1.0 / (1.0 + std::exp(-std::clamp(logit, -100.0, 100.0))); }

// A detection, in image pixels.
struct Candidate {
    double x0, y0, x1, y1, score;
    std::array<NormPoint, 6> keypoints;
};

double iou(const Candidate& a, const Candidate& b) {
    const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    if (w <= 0 || h <= 0) return 0;
    const double inter = w * h;
    const double area = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter;
    return area > 0 ? inter / area : 0;
}

// Each best remaining candidate absorbs those overlapping it by more than
// NMS_IOU; box and keypoints become their score-weighted mean, the score stays
// the best one's.
std::vector<Candidate> weighted_nms(std::vector<Candidate> candidates) {
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    std::vector<Candidate> kept;
    while (!candidates.empty()) {
        const Candidate top = candidates.front();
        std::vector<Candidate> rest;
        Candidate merged{0, 0, 0, 0, top.score, {}};
        double total = 0;
        for (const Candidate& c : candidates) {
            if (iou(top, c) <= NMS_IOU) {
                rest.push_back(c);
                continue;
            }
            total += c.score;
            merged.x0 += c.score * c.x0, merged.y0 += c.score * c.y0;
            merged.x1 += c.score * c.x1, merged.y1 += c.score * c.y1;
            for (std::size_t k = 0; k < 6; ++k) {
                merged.keypoints[k].x += c.score * c.keypoints[k].x;
                merged.keypoints[k].y += c.score * c.keypoints[k].y;
            }
        }
        merged.x0 /= total, merged.y0 /= total, merged.x1 /= total, merged.y1 /= total;
        for (NormPoint& p : merged.keypoints) p.x /= total, p.y /= total;
        kept.push_back(merged);
        candidates = std::move(rest);
    }
    return kept;
}

void expect_shapes(const tflite::Model& model, const char* name, const tflite::Shape& input,
                   const std::vector<std::size_t>& output_sizes) {
    bool fits = model.input_shape() == input && model.output_count() == output_sizes.size();
    for (std::size_t k = 0; fits && k < output_sizes.size(); ++k) {
        fits = tflite::element_count(model.output_shape(k)) == output_sizes[k];
    }
    if (!fits) throw tflite::ModelError(std::string(name) + ": unexpected input or output shapes");
}

// The full-range detector finds faces from about 6 % to 90 % of its input's
// height. When the whole image shows none, detect looks again with the image
// shrunk into a square this much larger than its longer side (a face filling
// the image), then in tiles of half the longer side (faces down to about 3 %).
constexpr double ZOOMED_OUT = 1.6;
// The zoomed-out scan keeps only faces at least this share of the longer side
// wide: the ones the first scan misses for their size.
constexpr double MIN_ZOOMED_OUT_FACE = 0.6;
constexpr double TILE_SHARE = 0.5;
// A face found in a tile is looked at again in a square this many times its
// size, where the detector boxes it better.
constexpr double REFOCUS = 4;

// Tile corners along one axis of length extent: one tile centred when it is
// shorter than the tile, else evenly spread corners at most half a tile apart,
// so that anything up to half a tile across lies wholly inside some tile.
std::vector<double> tile_corners(double extent, double tile) {
    if (extent <= tile) return {(extent - tile) / 2};
    const int count = static_cast<int>(std::ceil((extent - tile) / (tile / 2) - 1e-9)) + 1;
    std::vector<double> corners;
    for (int k = 0; k < count; ++k) corners.push_back((extent - tile) * k / (count - 1));
    return corners;
}

}  // namespace

std::vector<NormPoint> detector_anchors(int input_size) {
    // Short range: a 16 x 16 grid (stride 8) with 2 anchors per cell, then the
    // three stride-16 layers sharing an 8 x 8 grid with 2 anchors each. Full
    // range: one stride-4 layer, a 48 x 48 grid with 1 anchor per cell.
    const std::vector<std::pair<int, int>> layers = input_size == SHORT_RANGE_SIZE
                                                        ? std::vector<std::pair<int, int>>{{16, 2}, {8, 6}}
                                                        : std::vector<std::pair<int, int>>{{input_size / 4, 1}};
    std::vector<NormPoint> anchors;
    for (const auto& [grid, per_cell] : layers) {
        for (int y = 0; y < grid; ++y) {
            for (int x = 0; x < grid; ++x) {
                for (int k = 0; k < per_cell; ++k) anchors.push_back({(x + 0.5) / grid, (y + 0.5) / grid});
            }
        }
    }
    return anchors;
}

FaceMeshModels::FaceMeshModels(std::string_view detector_bytes, std::string_view mesh_bytes)
    : detector_(tflite::Model::load(detector_bytes)), mesh_(tflite::Model::load(mesh_bytes)) {
    const tflite::Shape& input = detector_.input_shape();
    detector_size_ = input.size() == 4 ? input[1] : 0;
    if (detector_size_ != SHORT_RANGE_SIZE && detector_size_ != FULL_RANGE_SIZE) {
        throw tflite::ModelError("face detector: unexpected input shape");
    }
    anchors_ = detector_anchors(detector_size_);
    expect_shapes(detector_, "face detector", {1, detector_size_, detector_size_, 3},
                  {anchors_.size() * REGRESSORS, anchors_.size()});
    expect_shapes(mesh_, FACE_MESH_MODEL, {1, MESH_SIZE, MESH_SIZE, 3}, {FACE_MESH_POINTS * 3, 1});
}

namespace {

// The detections on the square of side pixels whose corner is at (x, y) (black
// outside the image), scaled to the detector's input, in image pixels.
std::vector<Candidate> scan(const tflite::Model& detector, int size, const std::vector<NormPoint>& anchors,
                            const Image& image, double x, double y, double side) {
    Placement at;
    at.origin_x = x, at.origin_y = y;
    at.u_x = at.v_y = side / size;
    const std::vector<tflite::Tensor> out = detector.run(sample_square(image, at, size, -1.0f, 1.0f));
    const std::vector<float>& boxes = out[0].values;
    const std::vector<float>& logits = out[1].values;
    // Regressors are in input pixels, offsets from the anchor centre.
    auto to_x = [&](double input_x, const NormPoint& anchor) { return x + (input_x / size + anchor.x) * side; };
    auto to_y = [&](double input_y, const NormPoint& anchor) { return y + (input_y / size + anchor.y) * side; };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        const double score = sigmoid(logits[i]);
        if (score < MIN_FACE_SCORE) continue;
        const float* r = boxes.data() + i * REGRESSORS;
        const double cx = to_x(r[0], anchors[i]), cy = to_y(r[1], anchors[i]);
        const double w = r[2] / size * side, h = r[3] / size * side;
        Candidate c{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, score, {}};
        for (std::size_t k = 0; k < 6; ++k)
            c.keypoints[k] = {to_x(r[4 + 2 * k], anchors[i]), to_y(r[5 + 2 * k], anchors[i])};
        candidates.push_back(c);
    }
    return candidates;
}

// The merged detections as faces normalised to the image, widest first.
std::vector<FaceBox> faces_of(std::vector<Candidate> candidates, const Image& image) {
    const double w = image.width(), h = image.height();
    std::vector<FaceBox> faces;
    for (const Candidate& c : weighted_nms(std::move(candidates))) {
        FaceBox face{c.x0 / w, c.y0 / h, c.x1 / w, c.y1 / h, c.score, {}};
        for (std::size_t k = 0; k < 6; ++k) face.keypoints[k] = {c.keypoints[k].x / w, c.keypoints[k].y / h};
        faces.push_back(face);
    }
    std::stable_sort(faces.begin(), faces.end(),
                     [](const FaceBox& a, const FaceBox& b) { return a.x1 - a.x0 > b.x1 - b.x0; });
    return faces;
}

}  // namespace

std::vector<FaceBox> FaceMeshModels::detect_whole(const Image& image, double zoom) const {
    // The whole image, centred on a black square.
    const double side = std::max(image.width(), image.height()) * zoom;
    return faces_of(
        scan(detector_, detector_size_, anchors_, image, (image.width() - side) / 2, (image.height() - side) / 2, side),
        image);
}

std::vector<FaceBox> FaceMeshModels::scan_tiles(const Image& image) const {
    const double tile = std::max(image.width(), image.height()) * TILE_SHARE;
    std::vector<Candidate> kept;
    for (double y : tile_corners(image.height(), tile)) {
        for (double x : tile_corners(image.width(), tile)) {
            // A face cut by an edge of the tile inside the image is found whole
            // in a neighbouring tile.
            for (const Candidate& c : scan(detector_, detector_size_, anchors_, image, x, y, tile)) {
                const bool cut = (x > 0 && c.x0 < x) || (y > 0 && c.y0 < y) ||
                                 (x + tile < image.width() && c.x1 > x + tile) ||
                                 (y + tile < image.height() && c.y1 > y + tile);
                if (!cut) kept.push_back(c);
            }
        }
    }
    return faces_of(std::move(kept), image);
}

std::vector<FaceBox> FaceMeshModels::detect(const Image& image) const {
    std::vector<FaceBox> faces = detect_whole(image);
    if (faces.empty()) {
        faces = detect_whole(image, ZOOMED_OUT);
        const double longer = std::max(image.width(), image.height());
        std::erase_if(faces, [&](const FaceBox& face) {
            return (face.x1 - face.x0) * image.width() < MIN_ZOOMED_OUT_FACE * longer;
        });
    }
    if (faces.empty()) faces = detect_tiles(image);
    return faces;
}

std::vector<FaceBox> FaceMeshModels::detect_tiles(const Image& image) const {
    std::vector<FaceBox> faces = scan_tiles(image);
    // A face found this small in a tile is boxed roughly: look again at a
    // square around it where it fills a good share of the detector's input.
    const double w = image.width(), h = image.height();
    for (FaceBox& face : faces) {
        const double side = std::max((face.x1 - face.x0) * w, (face.y1 - face.y0) * h) * REFOCUS;
        const double cx = (face.x0 + face.x1) / 2 * w, cy = (face.y0 + face.y1) / 2 * h;
        const std::vector<FaceBox> again =
            faces_of(scan(detector_, detector_size_, anchors_, image, cx - side / 2, cy - side / 2, side), image);
        const FaceBox* best = nullptr;
        for (const FaceBox& candidate : again) {
            const double x = (candidate.x0 + candidate.x1) / 2 * w, y = (candidate.y0 + candidate.y1) / 2 * h;
            if (std::hypot(x - cx, y - cy) < side / REFOCUS / 2 && (!best || candidate.score > best->score))
                best = &candidate;
        }
        if (best) face = *best;
    }
    return faces;
}

namespace {

// The square of side pixels centred at (cx, cy), turned so that its rows run
// along the unit direction (dx, dy), read into MESH_SIZE x MESH_SIZE.
Placement mesh_square(double cx, double cy, double side, double dx, double dy) {
    const double length = std::hypot(dx, dy);
    if (length > 0) {
        dx /= length, dy /= length;
    } else {
        dx = 1, dy = 0;
    }
    const double step = side / MESH_SIZE;
    Placement at;
    at.u_x = dx * step, at.u_y = dy * step;
    at.v_x = -dy * step, at.v_y = dx * step;
    at.origin_x = cx - side / 2 * (dx - dy);
    at.origin_y = cy - side / 2 * (dy + dx);
    return at;
}

// The mesh on one square; points in image pixels, and the same points in the
// square's own units (its upright frame).
struct SquareMesh {
    std::vector<NormPoint> image, square;
    double presence = 0;
};

SquareMesh run_mesh(const tflite::Model& model, const Image& image, const Placement& at, int max_reads) {
    const std::vector<tflite::Tensor> out = model.run(sample_square(image, at, MESH_SIZE, 0.0f, 1.0f, max_reads));
    SquareMesh mesh;
    mesh.presence = sigmoid(out[1].values[0]);
    for (std::size_t i = 0; i < FACE_MESH_POINTS; ++i) {
        const double u = out[0].values[3 * i], v = out[0].values[3 * i + 1];
        mesh.square.push_back({u, v});
        mesh.image.push_back({at.image_x(u, v), at.image_y(u, v)});
    }
    return mesh;
}

// Face-mesh indices of the outer eye corners, the subject's right then left.
constexpr std::size_t RIGHT_EYE_CORNER = 33, LEFT_EYE_CORNER = 263;

}  // namespace

FaceMesh FaceMeshModels::mesh(const Image& image, const FaceBox& face) const {
    const double w = image.width(), h = image.height();
    // First a square around the detector's box, turned so that its eye line
    // runs left to right (the subject's right eye on the left).
    const Placement first =
        mesh_square((face.x0 + face.x1) / 2 * w, (face.y0 + face.y1) / 2 * h,
                    std::max((face.x1 - face.x0) * w, (face.y1 - face.y0) * h) * MESH_CROP_SCALE,
                    (face.keypoints[1].x - face.keypoints[0].x) * w, (face.keypoints[1].y - face.keypoints[0].y) * h);
    // It only places the second square: one read per pixel does.
    const SquareMesh rough = run_mesh(mesh_, image, first, 1);
    // Then once more on the square the first mesh spans (its extent in the
    // upright frame, its eye corners' line): the detector's box shifts with
    // scale and surroundings more than the mesh does, and the mesh places its
    // points best on a square centred on the face.
    double u0 = MESH_SIZE, v0 = MESH_SIZE, u1 = 0, v1 = 0;
    for (const NormPoint& p : rough.square) {
        u0 = std::min(u0, p.x), u1 = std::max(u1, p.x), v0 = std::min(v0, p.y), v1 = std::max(v1, p.y);
    }
    const double step = std::hypot(first.u_x, first.u_y);
    const NormPoint& right = rough.image[RIGHT_EYE_CORNER];
    const NormPoint& left = rough.image[LEFT_EYE_CORNER];
    const Placement second =
        mesh_square(first.image_x((u0 + u1) / 2, (v0 + v1) / 2), first.image_y((u0 + u1) / 2, (v0 + v1) / 2),
                    std::max(u1 - u0, v1 - v0) * step * MESH_CROP_SCALE, left.x - right.x, left.y - right.y);
    const SquareMesh fine = run_mesh(mesh_, image, second, 4);
    FaceMesh mesh;
    mesh.presence = fine.presence;
    for (const NormPoint& p : fine.image) mesh.points.push_back({p.x / w, p.y / h});
    return mesh;
}

}  // namespace fotaro
