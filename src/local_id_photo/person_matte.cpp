#include "local_id_photo/person_matte.h"

#include "core/atomic_file.h"
#include "core/parallel_ranges.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace fotaro::local_id_photo {
namespace {

constexpr int MODEL_SIDE = 256;
// The guided filter works on the photo reduced to this long side: the model's
// mask holds no finer detail, and the filter's coefficients are smooth; they
// are applied to the photo's own pixels at full resolution.
constexpr int WORK_LONG_SIDE = 640;
// Filter radius (work pixels) and regularisation (on 0 ... 1 channel levels):
// small enough that hair edges follow the photo, large enough that flat
// backgrounds stay at 0.
constexpr int GUIDE_RADIUS = 6;
constexpr double GUIDE_EPS = 5e-4;
// Alphas this close to 0 or 1 are taken as background or person: the face
// stays exactly as it was and the background exactly the new colour.
constexpr float SNAP = 0.1f;
// Rows of pixels per parallel range at full resolution.
constexpr std::size_t MIN_ROWS_PER_RANGE = 64;

// Mean of a plane over (2 radius + 1)^2 boxes clamped to the plane, through a
// summed-area table.
Plane<float> box_mean(const Plane<float>& in, int radius) {
    const int w = in.width, h = in.height;
    std::vector<double> sums(static_cast<std::size_t>(w + 1) * (h + 1), 0.0);
    auto sum_at = [&](int x, int y) -> double& { return sums[static_cast<std::size_t>(y) * (w + 1) + x]; };
    for (int y = 0; y < h; ++y) {
        double row = 0;
        for (int x = 0; x < w; ++x) {
            row += in.at(x, y);
            sum_at(x + 1, y + 1) = sum_at(x + 1, y) + row;
        }
    }
    Plane<float> out{w, h, std::vector<float>(in.values.size())};
    for (int y = 0; y < h; ++y) {
        const int y0 = std::max(y - radius, 0), y1 = std::min(y + radius + 1, h);
        for (int x = 0; x < w; ++x) {
            const int x0 = std::max(x - radius, 0), x1 = std::min(x + radius + 1, w);
            const double total = sum_at(x1, y1) - sum_at(x0, y1) - sum_at(x1, y0) + sum_at(x0, y0);
            out.at(x, y) = static_cast<float>(total / ((x1 - x0) * (y1 - y0)));
        }
    }
    return out;
}

Plane<float> product(const Plane<float>& a, const Plane<float>& b) {
    Plane<float> out{a.width, a.height, std::vector<float>(a.values.size())};
    for (std::size_t i = 0; i < a.values.size(); ++i) out.values[i] = a.values[i] * b.values[i];
    return out;
}

// The four neighbours of a fractional position on a plane's grid (clamped to
// its edges) and their weights, to sample several planes of one size.
struct Tap {
    std::size_t i00, i10, i01, i11;
    float w00, w10, w01, w11;
    float operator()(const Plane<float>& plane) const {
        const float* v = plane.values.data();
        return v[i00] * w00 + v[i10] * w10 + v[i01] * w01 + v[i11] * w11;
    }
};

Tap tap_of(const Plane<float>& plane, double x, double y);

// Bilinear sample of a plane at fractional coordinates, clamped to its edges.
float sample(const Plane<float>& plane, double x, double y) { return tap_of(plane, x, y)(plane); }

Tap tap_of(const Plane<float>& plane, double x, double y) {
    x = std::clamp(x, 0.0, plane.width - 1.0);
    y = std::clamp(y, 0.0, plane.height - 1.0);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, plane.width - 1), y1 = std::min(y0 + 1, plane.height - 1);
    const float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
    const auto at = [&](int px, int py) { return static_cast<std::size_t>(py) * plane.width + px; };
    return {at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y1), (1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
}

// alpha = a . colour + b, with a and b averaged over the boxes round each cell.
struct Coefficients {
    std::array<Plane<float>, 3> a;
    Plane<float> b;
};

// He, Sun and Tang's guided filter with a colour guide: per box, the linear
// fit of p on the three channels (ridge GUIDE_EPS), then the fits averaged.
Coefficients guided_filter(const std::array<Plane<float>, 3>& guide, const Plane<float>& p) {
    const int r = GUIDE_RADIUS;
    std::array<Plane<float>, 3> mean_i, cov_ip;
    for (int c = 0; c < 3; ++c) mean_i[c] = box_mean(guide[c], r);
    const Plane<float> mean_p = box_mean(p, r);
    for (int c = 0; c < 3; ++c) cov_ip[c] = box_mean(product(guide[c], p), r);
    // The six distinct entries of each box's colour covariance: rr rg rb gg gb bb.
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    std::array<Plane<float>, 6> corr;
    for (int k = 0; k < 6; ++k) corr[k] = box_mean(product(guide[pairs[k][0]], guide[pairs[k][1]]), r);
    Coefficients fit;
    for (Plane<float>& plane : fit.a) plane = p;
    fit.b = p;
    for (std::size_t i = 0; i < p.values.size(); ++i) {
        double m[3], cov[3], s[6];
        for (int c = 0; c < 3; ++c) m[c] = mean_i[c].values[i];
        for (int c = 0; c < 3; ++c) cov[c] = cov_ip[c].values[i] - m[c] * mean_p.values[i];
        for (int k = 0; k < 6; ++k) s[k] = corr[k].values[i] - m[pairs[k][0]] * m[pairs[k][1]];
        s[0] += GUIDE_EPS, s[3] += GUIDE_EPS, s[5] += GUIDE_EPS;
        // The symmetric 3 x 3 inverse by cofactors.
        const double i00 = s[3] * s[5] - s[4] * s[4], i01 = s[2] * s[4] - s[1] * s[5], i02 = s[1] * s[4] - s[2] * s[3];
        const double i11 = s[0] * s[5] - s[2] * s[2], i12 = s[1] * s[2] - s[0] * s[4], i22 = s[0] * s[3] - s[1] * s[1];
        const double det = s[0] * i00 + s[1] * i01 + s[2] * i02;
        const double a0 = (i00 * cov[0] + i01 * cov[1] + i02 * cov[2]) / det;
        const double a1 = (i01 * cov[0] + i11 * cov[1] + i12 * cov[2]) / det;
        const double a2 = (i02 * cov[0] + i12 * cov[1] + i22 * cov[2]) / det;
        fit.a[0].values[i] = static_cast<float>(a0);
        fit.a[1].values[i] = static_cast<float>(a1);
        fit.a[2].values[i] = static_cast<float>(a2);
        fit.b.values[i] = static_cast<float>(mean_p.values[i] - a0 * m[0] - a1 * m[1] - a2 * m[2]);
    }
    for (Plane<float>& plane : fit.a) plane = box_mean(plane, r);
    fit.b = box_mean(fit.b, r);
    return fit;
}

// A gentle curve that pushes the model's unsure cells towards 0 or 1 before
// filtering, so that the filter need not fight a grey halo.
float firmer(float p) {
    const float t = std::clamp((p - 0.2f) / 0.6f, 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// photo reduced to width x height (each smaller) by the mean of the pixels
// under each cell.
Rgb8 shrink(const Rgb8& photo, int width, int height) {
    Rgb8 out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    auto edge = [](int i, int from, int to) { return static_cast<int>(static_cast<long long>(i) * from / to); };
    parallel_ranges(static_cast<std::size_t>(height), 8, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * 3);
        for (int y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
            const int y0 = edge(y, photo.height, height), y1 = std::max(y0 + 1, edge(y + 1, photo.height, height));
            std::fill(sums.begin(), sums.end(), 0u);
            for (int sy = y0; sy < y1; ++sy) {
                const std::uint8_t* row = &photo.pixels[static_cast<std::size_t>(sy) * photo.width * 3];
                for (int x = 0; x < width; ++x) {
                    const int x0 = edge(x, photo.width, width), x1 = std::max(x0 + 1, edge(x + 1, photo.width, width));
                    std::uint32_t* sum = &sums[static_cast<std::size_t>(x) * 3];
                    for (const std::uint8_t* px = row + x0 * 3; px < row + x1 * 3; px += 3) {
                        sum[0] += px[0], sum[1] += px[1], sum[2] += px[2];
                    }
                }
            }
            for (int x = 0; x < width; ++x) {
                const int x0 = edge(x, photo.width, width), x1 = std::max(x0 + 1, edge(x + 1, photo.width, width));
                const std::uint32_t cells = static_cast<std::uint32_t>((x1 - x0) * (y1 - y0));
                for (int c = 0; c < 3; ++c) {
                    out.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                        static_cast<std::uint8_t>((sums[static_cast<std::size_t>(x) * 3 + c] + cells / 2) / cells);
                }
            }
        }
    });
    return out;
}

}  // namespace

Rgb8 rgb8_of(const vips::VImage& rgb) {
    Rgb8 out{rgb.width(), rgb.height(), {}};
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(rgb.write_to_memory(&size), g_free);
    const auto* bytes = static_cast<const std::uint8_t*>(memory.get());
    out.pixels.assign(bytes, bytes + size);
    return out;
}

vips::VImage image_of(const Rgb8& rgb) {
    // copy_memory: the image owns its pixels, rgb may go.
    return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(rgb.pixels.data()), rgb.pixels.size(), rgb.width,
                                         rgb.height, 3, VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

PersonSegmenter::PersonSegmenter(std::string_view model_bytes) : model_(tflite::Model::load(model_bytes)) {
    if (model_.input_shape() != tflite::Shape{1, MODEL_SIDE, MODEL_SIDE, 3} || model_.output_count() != 1 ||
        model_.output_shape(0) != tflite::Shape{1, MODEL_SIDE, MODEL_SIDE, 1}) {
        throw tflite::ModelError("person segmentation: unexpected input or output shapes");
    }
}

PersonSegmenter PersonSegmenter::from_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw tflite::ModelError("person segmentation: " + path.string() + " cannot be read");
    if (size > tflite::MAX_MODEL_BYTES) throw tflite::ModelError("person segmentation: model file is too large");
    return PersonSegmenter(read_file_bytes(path));
}

Plane<float> PersonSegmenter::mask(const Rgb8& photo) const {
    // The whole frame squeezed to the input, RGB scaled to 0 ... 1.
    const vips::VImage small = image_of(photo).resize(
        double(MODEL_SIDE) / photo.width,
        vips::VImage::option()->set("vscale", double(MODEL_SIDE) / photo.height)->set("kernel", VIPS_KERNEL_LINEAR));
    const Rgb8 cells =
        rgb8_of(small.embed(0, 0, MODEL_SIDE, MODEL_SIDE, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY)));
    std::vector<float> input(cells.pixels.size());
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = cells.pixels[i] * (1.0f / 255);
    std::vector<tflite::Tensor> out = model_.run(input);
    return {MODEL_SIDE, MODEL_SIDE, std::move(out[0].values)};
}

Matte refine_matte(const Rgb8& photo, const Plane<float>& mask) {
    const double scale = std::min(1.0, double(WORK_LONG_SIDE) / std::max(photo.width, photo.height));
    const int ww = std::max(1, static_cast<int>(std::lround(photo.width * scale)));
    const int wh = std::max(1, static_cast<int>(std::lround(photo.height * scale)));
    const double sx = double(photo.width) / ww, sy = double(photo.height) / wh;
    const Rgb8 work = scale < 1 ? shrink(photo, ww, wh) : photo;
    const int ww2 = work.width, wh2 = work.height;

    // The guide (the colour channels, 0 ... 1) and the mask on the work grid.
    const std::size_t cells = static_cast<std::size_t>(ww2) * wh2;
    std::array<Plane<float>, 3> guide;
    for (Plane<float>& channel : guide) channel = {ww2, wh2, std::vector<float>(cells)};
    Plane<float> p{ww2, wh2, std::vector<float>(cells)};
    for (int y = 0; y < wh2; ++y) {
        for (int x = 0; x < ww2; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * ww2 + x;
            for (int c = 0; c < 3; ++c) guide[c].values[i] = work.pixels[i * 3 + c] * (1.0f / 255);
            p.values[i] = firmer(sample(mask, (x + 0.5) * MODEL_SIDE / ww2 - 0.5, (y + 0.5) * MODEL_SIDE / wh2 - 0.5));
        }
    }
    const Coefficients fit = guided_filter(guide, p);

    Matte matte;
    matte.alpha = {photo.width, photo.height, std::vector<float>(static_cast<std::size_t>(photo.width) * photo.height)};
    // Bilinear interpolation of the coefficients, split: each row blends two
    // rows of the work grid once, then each pixel two of its columns.
    struct Column {
        int x0, x1;
        float fx;
    };
    std::vector<Column> columns(static_cast<std::size_t>(photo.width));
    for (int x = 0; x < photo.width; ++x) {
        const double wx = std::clamp((x + 0.5) / sx - 0.5, 0.0, ww2 - 1.0);
        const int x0 = static_cast<int>(wx);
        columns[static_cast<std::size_t>(x)] = {x0, std::min(x0 + 1, ww2 - 1), static_cast<float>(wx - x0)};
    }
    const std::array<const Plane<float>*, 4> planes = {&fit.b, &fit.a[0], &fit.a[1], &fit.a[2]};
    parallel_ranges(static_cast<std::size_t>(photo.height), MIN_ROWS_PER_RANGE,
                    [&](std::size_t begin, std::size_t end) {
                        std::array<std::vector<float>, 4> rows;
                        for (auto& row : rows) row.resize(static_cast<std::size_t>(ww2));
                        for (int y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
                            const double wy = std::clamp((y + 0.5) / sy - 0.5, 0.0, wh2 - 1.0);
                            const int y0 = static_cast<int>(wy), y1 = std::min(y0 + 1, wh2 - 1);
                            const float fy = static_cast<float>(wy - y0);
                            for (std::size_t k = 0; k < planes.size(); ++k) {
                                const float* top = &planes[k]->values[static_cast<std::size_t>(y0) * ww2];
                                const float* bottom = &planes[k]->values[static_cast<std::size_t>(y1) * ww2];
                                for (int x = 0; x < ww2; ++x) rows[k][x] = top[x] + (bottom[x] - top[x]) * fy;
                            }
                            const std::uint8_t* px = &photo.pixels[static_cast<std::size_t>(y) * photo.width * 3];
                            float* out = &matte.alpha.values[static_cast<std::size_t>(y) * photo.width];
                            for (int x = 0; x < photo.width; ++x, px += 3) {
                                const Column& col = columns[static_cast<std::size_t>(x)];
                                auto at = [&](std::size_t k) {
                                    return rows[k][col.x0] + (rows[k][col.x1] - rows[k][col.x0]) * col.fx;
                                };
                                float alpha = at(0) + (at(1) * px[0] + at(2) * px[1] + at(3) * px[2]) * (1.0f / 255);
                                alpha = alpha < SNAP ? 0.0f : alpha > 1 - SNAP ? 1.0f : (alpha - SNAP) / (1 - 2 * SNAP);
                                out[x] = alpha;
                            }
                        }
                    });

    // The old background near each pixel: the work grid's colours weighted by
    // how surely they are background, over a box twice the filter's.
    Plane<float> weight = p;
    for (std::size_t i = 0; i < weight.values.size(); ++i) {
        float fitted = fit.b.values[i];
        for (int c = 0; c < 3; ++c) fitted += fit.a[c].values[i] * guide[c].values[i];
        const float q = 1 - std::clamp(fitted, 0.0f, 1.0f);
        weight.values[i] = q * q * q * q;
    }
    const int bg_radius = 4 * GUIDE_RADIUS;
    const Plane<float> mean_w = box_mean(weight, bg_radius);
    double total_w = 0, total[3] = {0, 0, 0};
    std::array<Plane<float>, 3> mean_c;
    for (int c = 0; c < 3; ++c) {
        Plane<float> channel = weight;
        for (std::size_t i = 0; i < channel.values.size(); ++i) {
            channel.values[i] = weight.values[i] * work.pixels[i * 3 + c];
            total[c] += channel.values[i];
        }
        mean_c[c] = box_mean(channel, bg_radius);
    }
    for (float w : weight.values) total_w += w;
    matte.bg_width = ww2;
    matte.bg_height = wh2;
    matte.bg_scale = sx;
    matte.background.resize(static_cast<std::size_t>(ww2) * wh2 * 3);
    for (std::size_t i = 0; i < weight.values.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            // Deep inside the person no background is near: the photo's overall one stands in.
            const double fallback = total_w > 0 ? total[c] / total_w : 255.0;
            const double w = mean_w.values[i];
            matte.background[i * 3 + c] = static_cast<float>(w > 1e-4 ? mean_c[c].values[i] / w : fallback);
        }
    }
    return matte;
}

std::string matte_problem(const Matte& matte) {
    const Plane<float>& alpha = matte.alpha;
    double person = 0;
    for (float value : alpha.values) person += value;
    if (person < 0.02 * alpha.values.size()) return "照片中没有找到人像";
    int top = 0;
    for (int x = 0; x < alpha.width; ++x) top += alpha.at(x, 0) > 0.5f;
    if (top > 0.02 * alpha.width) return "人像的头顶被照片上边缘截断，请换一张头顶上方留有背景的照片";
    // The sides in the upper part of the frame (the head's height); shoulders
    // may run out of the frame lower down.
    int side = 0;
    const int rows = std::max(1, alpha.height * 2 / 5);
    for (int y = 0; y < rows; ++y) side += (alpha.at(0, y) > 0.5f) + (alpha.at(alpha.width - 1, y) > 0.5f);
    if (side > 0.1 * rows) return "人像被照片左右边缘截断，请换一张人像两侧留有背景的照片";
    return {};
}

namespace {

template <class BackgroundAt>
Rgb8 compose_with(const Rgb8& photo, const Matte& matte, BackgroundAt background_at) {
    Rgb8 out{photo.width, photo.height, std::vector<std::uint8_t>(photo.pixels.size())};
    Plane<float> old_bg[3];
    for (int c = 0; c < 3; ++c) {
        old_bg[c] = {matte.bg_width, matte.bg_height,
                     std::vector<float>(static_cast<std::size_t>(matte.bg_width) * matte.bg_height)};
        for (std::size_t i = 0; i < old_bg[c].values.size(); ++i) old_bg[c].values[i] = matte.background[i * 3 + c];
    }
    parallel_ranges(static_cast<std::size_t>(photo.height), MIN_ROWS_PER_RANGE,
                    [&](std::size_t begin, std::size_t end) {
                        for (int y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
                            const double by = (y + 0.5) / matte.bg_scale - 0.5;
                            for (int x = 0; x < photo.width; ++x) {
                                const std::size_t i = static_cast<std::size_t>(y) * photo.width + x;
                                const float alpha = matte.alpha.values[i];
                                const std::uint8_t* in = &photo.pixels[i * 3];
                                std::uint8_t* px = &out.pixels[i * 3];
                                const std::uint8_t* bg = background_at(i);
                                if (alpha >= 1.0f) {
                                    std::copy(in, in + 3, px);
                                } else if (alpha <= 0.0f) {
                                    std::copy(bg, bg + 3, px);
                                } else {
                                    const double bx = (x + 0.5) / matte.bg_scale - 0.5;
                                    for (int c = 0; c < 3; ++c) {
                                        const float value = in[c] + (1 - alpha) * (bg[c] - sample(old_bg[c], bx, by));
                                        px[c] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
                                    }
                                }
                            }
                        }
                    });
    return out;
}

}  // namespace

Rgb8 compose(const Rgb8& photo, const Matte& matte, const Rgb8& background) {
    return compose_with(photo, matte, [&](std::size_t i) { return &background.pixels[i * 3]; });
}

Rgb8 compose(const Rgb8& photo, const Matte& matte, const std::array<std::uint8_t, 3>& colour) {
    return compose_with(photo, matte, [&](std::size_t) { return colour.data(); });
}

}  // namespace fotaro::local_id_photo
