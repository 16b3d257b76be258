#include "color_adjustment/mask_ops.h"

#include "core/parallel_ranges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace fotaro {
namespace {

void require_same_size(const Image& a, const Image& b) {
    if (a.channels() != 1 || !is_mask_of_size(b, a.width(), a.height())) {
        throw std::invalid_argument("masks of one size are required");
    }
}

// out[i] = op(a[i], b[i]) over whole masks, split over the cores.
template <typename Op>
Image combine(const Image& a, const Image& b, Op op) {
    require_same_size(a, b);
    Image out(a.width(), a.height(), 1);
    const std::uint8_t* pa = a.data();
    const std::uint8_t* pb = b.data();
    std::uint8_t* po = out.data();
    parallel_ranges(out.pixel_count(), 1 << 18, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) po[i] = op(pa[i], pb[i]);
    });
    return out;
}

// An extended box: weight 1 out to radius and weight alpha (0 ... 1) one
// pixel further, normalised (Gwosdek et al., "Theoretical foundations of
// Gaussian convolution by extended box filtering", 2011). Unlike plain boxes,
// whose variance moves in whole steps, it matches any variance exactly.
struct ExtendedBox {
    int radius = 0;
    float alpha = 0;
};

// Five equal extended boxes blur like a Gaussian of standard deviation sigma,
// within a level or two on 0 ... 255 masks, at a cost per pixel that does not
// grow with sigma (which reaches 40 pixels and more on full-size photos).
constexpr int PASSES = 5;
ExtendedBox extended_box(double sigma) {
    const double variance = sigma * sigma / PASSES;
    // The widest plain box whose variance r (r + 1) / 3 does not exceed the target.
    int r = static_cast<int>(std::floor(0.5 * std::sqrt(12 * variance + 1) - 0.5));
    while (r > 0 && r * (r + 1) / 3.0 > variance) --r;
    while ((r + 1) * (r + 2) / 3.0 <= variance) ++r;
    const double alpha = (2 * r + 1) * (r * (r + 1) / 3.0 - variance) / (2 * (variance - (r + 1.0) * (r + 1)));
    return {r, static_cast<float>(std::clamp(alpha, 0.0, 1.0))};
}

// Below this sigma the boxes are too coarse: the sampled Gaussian kernel is
// applied directly, at most 2 * 12 + 1 taps.
constexpr double DIRECT_SIGMA_LIMIT = 3;

// The normalised kernel out to 4 sigma.
std::vector<float> gaussian_kernel(double sigma) {
    const int reach = static_cast<int>(std::ceil(4 * sigma));
    std::vector<float> kernel(static_cast<std::size_t>(2 * reach + 1));
    double total = 0;
    std::vector<double> weights(kernel.size());
    for (int k = -reach; k <= reach; ++k)
        total += weights[static_cast<std::size_t>(k + reach)] = std::exp(-k * k / (2 * sigma * sigma));
    for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<float>(weights[i] / total);
    return kernel;
}

// Convolves each row, then each column, with the kernel, edges extended.
void convolve(std::vector<float>& values, int width, int height, const std::vector<float>& kernel) {
    const int reach = static_cast<int>(kernel.size() / 2);
    std::vector<float> source = values;
    parallel_ranges(static_cast<std::size_t>(height), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            const float* row = source.data() + y * static_cast<std::size_t>(width);
            float* out = values.data() + y * static_cast<std::size_t>(width);
            for (int x = 0; x < width; ++x) {
                float sum = 0;
                for (int k = -reach; k <= reach; ++k)
                    sum += kernel[static_cast<std::size_t>(k + reach)] * row[std::clamp(x + k, 0, width - 1)];
                out[x] = sum;
            }
        }
    });
    source = values;
    parallel_ranges(static_cast<std::size_t>(height), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            float* out = values.data() + y * static_cast<std::size_t>(width);
            std::fill(out, out + width, 0.0f);
            for (int k = -reach; k <= reach; ++k) {
                const int from = std::clamp(static_cast<int>(y) + k, 0, height - 1);
                const float* row = source.data() + static_cast<std::size_t>(from) * width;
                const float weight = kernel[static_cast<std::size_t>(k + reach)];
                for (int x = 0; x < width; ++x) out[x] += weight * row[x];
            }
        }
    });
}

// Lines of this length per thread at least: a box pass costs a few operations
// per pixel, so a range below a quarter million pixels is not worth a thread
// (a small image blurred after shrinking stays on one).
std::size_t lines_per_range(int length) {
    return std::max<std::size_t>(64, (std::size_t{1} << 18) / static_cast<std::size_t>(std::max(1, length)));
}

// One extended-box pass along each row. The caller pads the values, so
// clamping at the ends only keeps reads in range.
void box_rows(std::vector<float>& values, int width, int height, ExtendedBox box) {
    const int radius = box.radius;
    const float scale = 1.0f / (2 * radius + 1 + 2 * box.alpha);
    parallel_ranges(static_cast<std::size_t>(height), lines_per_range(width), [&](std::size_t begin, std::size_t end) {
        std::vector<float> line(static_cast<std::size_t>(width));
        for (std::size_t y = begin; y < end; ++y) {
            float* row = values.data() + y * static_cast<std::size_t>(width);
            std::copy(row, row + width, line.begin());
            auto at = [&](int x) { return line[static_cast<std::size_t>(std::clamp(x, 0, width - 1))]; };
            double sum = 0;
            for (int x = -radius; x <= radius; ++x) sum += at(x);
            for (int x = 0; x < width; ++x) {
                row[x] = (static_cast<float>(sum) + box.alpha * (at(x - radius - 1) + at(x + radius + 1))) * scale;
                sum += at(x + radius + 1) - at(x - radius);
            }
        }
    });
}

// One extended-box pass down each column; walks whole rows so that memory is
// read in order.
void box_columns(std::vector<float>& values, int width, int height, ExtendedBox box) {
    const int radius = box.radius;
    const float scale = 1.0f / (2 * radius + 1 + 2 * box.alpha);
    const std::vector<float> source = values;
    auto row = [&](int y) { return source.data() + static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * width; };
    parallel_ranges(static_cast<std::size_t>(width), lines_per_range(height), [&](std::size_t begin, std::size_t end) {
        std::vector<double> sum(end - begin, 0.0);
        for (int y = -radius; y <= radius; ++y) {
            for (std::size_t x = begin; x < end; ++x) sum[x - begin] += row(y)[x];
        }
        for (int y = 0; y < height; ++y) {
            float* out = values.data() + static_cast<std::size_t>(y) * width;
            const float* enter = row(y + radius + 1);
            const float* leave = row(y - radius);
            const float* before = row(y - radius - 1);
            for (std::size_t x = begin; x < end; ++x) {
                out[x] = (static_cast<float>(sum[x - begin]) + box.alpha * (before[x] + enter[x])) * scale;
                sum[x - begin] += enter[x] - leave[x];
            }
        }
    });
}

void box_blur(std::vector<float>& values, int width, int height, ExtendedBox box) {
    for (int pass = 0; pass < PASSES; ++pass) {
        box_rows(values, width, height, box);
        box_columns(values, width, height, box);
    }
}

// From this sigma on, the blur runs on an image shrunk by a factor of about
// sigma / 5: so wide a blur leaves nothing finer than that factor, and the
// cost falls with its square.
constexpr double DOWNSAMPLE_SIGMA = 10;

// The part of a mask a blur works on: the non-zero area plus a margin, seen as
// extended by its edge pixels by reach on every side (padded coordinates).
struct BlurArea {
    int x0 = 0, y0 = 0, width = 0, height = 0, reach = 0;
    int padded_width() const { return width + 2 * reach; }
    int padded_height() const { return height + 2 * reach; }
    // The mask column or row of padded column or row p.
    int column(int p) const { return x0 + std::clamp(p - reach, 0, width - 1); }
    int row(int p) const { return y0 + std::clamp(p - reach, 0, height - 1); }
};

// Where each full-size position falls between two small pixels, for a linear
// enlargement by factor: small pixel i stands for the block centred on padded
// i * factor + (factor - 1) / 2.
struct Interpolation {
    std::vector<int> low;
    std::vector<float> weight;
};
Interpolation interpolation(int count, int offset, int factor, int small_count) {
    const auto n = static_cast<std::size_t>(count);
    Interpolation out{std::vector<int>(n), std::vector<float>(n)};
    for (int i = 0; i < count; ++i) {
        const double at = std::clamp((i + offset - (factor - 1) / 2.0) / factor, 0.0, small_count - 1.0);
        out.low[static_cast<std::size_t>(i)] = std::min(static_cast<int>(at), std::max(0, small_count - 2));
        out.weight[static_cast<std::size_t>(i)] = static_cast<float>(at - out.low[static_cast<std::size_t>(i)]);
    }
    return out;
}

// Averages factor x factor blocks of the padded area straight from the 8-bit
// mask, blurs the small image so that together with the block average and the
// linear enlargement the blur has standard deviation sigma (variances add:
// k^2 / 12 for the blocks, k^2 / 6 for the linear interpolation), then
// enlarges it back by linear interpolation straight into the area of out.
void blur_downsampled(const Image& mask, const BlurArea& area, double sigma, Image& out) {
    const int k = static_cast<int>(sigma / 5);
    const int padded_w = area.padded_width(), padded_h = area.padded_height();
    const int small_w = (padded_w + k - 1) / k, small_h = (padded_h + k - 1) / k;
    // The area column of each padded column a block covers, past the end clamped.
    std::vector<int> block_column(static_cast<std::size_t>(small_w) * k);
    for (int p = 0; p < small_w * k; ++p) {
        block_column[static_cast<std::size_t>(p)] = area.column(std::min(p, padded_w - 1)) - area.x0;
    }
    std::vector<float> small(static_cast<std::size_t>(small_w) * small_h);
    parallel_ranges(static_cast<std::size_t>(small_h), 16, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> column_sums(static_cast<std::size_t>(area.width));
        for (std::size_t sy = begin; sy < end; ++sy) {
            std::fill(column_sums.begin(), column_sums.end(), 0u);
            for (int dy = 0; dy < k; ++dy) {
                const int y = area.row(std::min(static_cast<int>(sy) * k + dy, padded_h - 1));
                const std::uint8_t* row = mask.pixel(area.x0, y);
                for (int x = 0; x < area.width; ++x) column_sums[static_cast<std::size_t>(x)] += row[x];
            }
            float* target = small.data() + sy * static_cast<std::size_t>(small_w);
            const float scale = 1.0f / static_cast<float>(k * k);
            for (int sx = 0; sx < small_w; ++sx) {
                std::uint32_t sum = 0;
                for (int dx = 0; dx < k; ++dx) {
                    sum += column_sums[static_cast<std::size_t>(block_column[static_cast<std::size_t>(sx * k + dx)])];
                }
                target[sx] = static_cast<float>(sum) * scale;
            }
        }
    });
    box_blur(small, small_w, small_h, extended_box(std::sqrt(sigma * sigma - k * k / 4.0) / k));

    const Interpolation across = interpolation(area.width, area.reach, k, small_w);
    const Interpolation down = interpolation(area.height, area.reach, k, small_h);
    // Output columns in runs that lie between the same two small columns.
    struct Run {
        int low, begin, end;
    };
    std::vector<Run> runs;
    for (int x = 0; x < area.width; ++x) {
        const int low = across.low[static_cast<std::size_t>(x)];
        if (runs.empty() || runs.back().low != low) runs.push_back({low, x, x});
        runs.back().end = x + 1;
    }
    auto to_byte = [](float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f); };
    parallel_ranges(static_cast<std::size_t>(area.height), 64, [&](std::size_t begin, std::size_t end) {
        std::vector<float> line(static_cast<std::size_t>(small_w));
        for (std::size_t y = begin; y < end; ++y) {
            // The small image interpolated down to this row, then across.
            const int low = down.low[y];
            const float wy = down.weight[y];
            const float* top = small.data() + static_cast<std::size_t>(low) * small_w;
            const float* bottom = small.data() + static_cast<std::size_t>(std::min(low + 1, small_h - 1)) * small_w;
            for (int sx = 0; sx < small_w; ++sx) {
                line[static_cast<std::size_t>(sx)] = top[sx] + (bottom[sx] - top[sx]) * wy;
            }
            std::uint8_t* row = out.pixel(area.x0, area.y0 + static_cast<int>(y));
            for (const Run& run : runs) {
                const float a = line[static_cast<std::size_t>(run.low)];
                const float b = line[static_cast<std::size_t>(std::min(run.low + 1, small_w - 1))];
                // Between two values that round alike, every value rounds alike:
                // smooth masks are mostly such runs.
                if (to_byte(a) == to_byte(b)) {
                    std::fill(row + run.begin, row + run.end, to_byte(a));
                    continue;
                }
                for (int x = run.begin; x < run.end; ++x) {
                    row[x] = to_byte(a + (b - a) * across.weight[static_cast<std::size_t>(x)]);
                }
            }
        }
    });
}

// True when one of the n bytes is not 0; blocks of 64 bytes are or-ed together,
// which the compiler vectorises.
bool any_nonzero(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint8_t any = 0;
        for (std::size_t j = 0; j < 64; ++j) any |= p[i + j];
        if (any != 0) return true;
    }
    for (; i < n; ++i) {
        if (p[i] != 0) return true;
    }
    return false;
}

// The bounding box of the non-zero pixels, as x0, y0, x1, y1 (inclusive);
// x1 < 0 when there are none.
std::array<int, 4> nonzero_bounds(const Image& mask) {
    const int w = mask.width(), h = mask.height();
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = mask.pixel(0, y);
        if (!any_nonzero(row, static_cast<std::size_t>(w))) continue;
        y0 = std::min(y0, y), y1 = y;
        // Only a row reaching outside the box found so far moves it.
        if (any_nonzero(row, static_cast<std::size_t>(x0))) {
            int first = 0;
            while (row[first] == 0) ++first;
            x0 = first;
        }
        if (any_nonzero(row + x1 + 1, static_cast<std::size_t>(w - x1 - 1))) {
            int last = w - 1;
            while (row[last] == 0) --last;
            x1 = last;
        }
    }
    return {x0, y0, x1, y1};
}

}  // namespace

bool is_mask_of_size(const Image& mask, int width, int height) {
    return mask.channels() == 1 && mask.width() == width && mask.height() == height;
}

bool has_nonzero(const Image& mask) { return any_nonzero(mask.data(), mask.pixels().size()); }

Image multiply_masks(const Image& a, const Image& b) {
    return combine(a, b, [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x * y / 255); });
}

Image lighter_masks(const Image& a, const Image& b) {
    return combine(a, b, [](std::uint8_t x, std::uint8_t y) { return std::max(x, y); });
}

Image invert_mask(const Image& mask) {
    Image out = mask;
    std::uint8_t* p = out.data();
    for (std::size_t i = 0, n = out.pixel_count(); i < n; ++i) p[i] = static_cast<std::uint8_t>(255 - p[i]);
    return out;
}

// Blurs the mask's non-zero area with a margin wide enough for the blur to
// spread into; everything further away stays 0, as a whole-image blur leaves it.
Image gaussian_blur_mask(const Image& mask, double sigma) {
    const int w = mask.width(), h = mask.height();
    auto [x0, y0, x1, y1] = nonzero_bounds(mask);
    Image blurred(w, h, 1);
    if (x1 < 0) return blurred;
    const bool direct = sigma < DIRECT_SIGMA_LIMIT;
    const ExtendedBox box = extended_box(std::max(sigma, DIRECT_SIGMA_LIMIT));
    const std::vector<float> kernel = direct ? gaussian_kernel(sigma) : std::vector<float>{};
    // How far the blur reaches; outside the non-zero area plus this margin the
    // result is 0.
    const int reach = direct ? static_cast<int>(kernel.size() / 2) : PASSES * (box.radius + 1);
    const int margin = reach + 1;
    x0 = std::max(0, x0 - margin), y0 = std::max(0, y0 - margin);
    x1 = std::min(w - 1, x1 + margin), y1 = std::min(h - 1, y1 + margin);
    // The area, extended by its edge pixels on every side, so that each box pass
    // sees the once-extended image as a single Gaussian would.
    const BlurArea area{x0, y0, x1 - x0 + 1, y1 - y0 + 1, reach};
    if (sigma >= DOWNSAMPLE_SIGMA) {
        blur_downsampled(mask, area, sigma, blurred);
        return blurred;
    }
    const int area_w = area.width, area_h = area.height;
    const int padded_w = area.padded_width(), padded_h = area.padded_height();
    std::vector<float> values(static_cast<std::size_t>(padded_w) * padded_h);
    parallel_ranges(static_cast<std::size_t>(padded_h), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            const std::uint8_t* row = mask.pixel(x0, area.row(static_cast<int>(y)));
            float* out = values.data() + y * static_cast<std::size_t>(padded_w);
            std::fill(out, out + reach, static_cast<float>(row[0]));
            std::copy(row, row + area_w, out + reach);
            std::fill(out + reach + area_w, out + padded_w, static_cast<float>(row[area_w - 1]));
        }
    });
    if (direct) {
        convolve(values, padded_w, padded_h, kernel);
    } else {
        box_blur(values, padded_w, padded_h, box);
    }
    // Rounded half up: a blurred value lands exactly on a half only by chance.
    parallel_ranges(static_cast<std::size_t>(area_h), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            std::uint8_t* out = blurred.pixel(x0, y0 + static_cast<int>(y));
            const float* in = values.data() + (y + reach) * static_cast<std::size_t>(padded_w) + reach;
            for (int x = 0; x < area_w; ++x) {
                out[x] = static_cast<std::uint8_t>(std::clamp(in[x], 0.0f, 255.0f) + 0.5f);
            }
        }
    });
    return blurred;
}
}  // namespace fotaro
