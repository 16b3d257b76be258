#include "color_adjustment/mask_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "color_adjustment/parallel_ranges.h"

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
    for (int k = -reach; k <= reach; ++k) total += weights[static_cast<std::size_t>(k + reach)] = std::exp(-k * k / (2 * sigma * sigma));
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
                for (int k = -reach; k <= reach; ++k) sum += kernel[static_cast<std::size_t>(k + reach)] * row[std::clamp(x + k, 0, width - 1)];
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

// One extended-box pass along each row. The caller pads the values, so
// clamping at the ends only keeps reads in range.
void box_rows(std::vector<float>& values, int width, int height, ExtendedBox box) {
    const int radius = box.radius;
    const float scale = 1.0f / (2 * radius + 1 + 2 * box.alpha);
    parallel_ranges(static_cast<std::size_t>(height), 64, [&](std::size_t begin, std::size_t end) {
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
    parallel_ranges(static_cast<std::size_t>(width), 256, [&](std::size_t begin, std::size_t end) {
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

// Averages factor x factor blocks, blurs the small image so that together
// with the block average and the linear enlargement the blur has standard
// deviation sigma (variances add: k^2 / 12 for the blocks, k^2 / 6 for the
// linear interpolation), then enlarges it back by linear interpolation.
void blur_downsampled(std::vector<float>& values, int width, int height, double sigma) {
    const int k = static_cast<int>(sigma / 5);
    const int small_w = (width + k - 1) / k, small_h = (height + k - 1) / k;
    std::vector<float> small(static_cast<std::size_t>(small_w) * small_h);
    parallel_ranges(static_cast<std::size_t>(small_h), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t sy = begin; sy < end; ++sy) {
            float* out = small.data() + sy * static_cast<std::size_t>(small_w);
            for (int dy = 0; dy < k; ++dy) {
                const int y = std::min(static_cast<int>(sy) * k + dy, height - 1);
                const float* row = values.data() + static_cast<std::size_t>(y) * width;
                for (int x = 0; x < width; ++x) out[x / k] += row[x];
                for (int x = width; x < small_w * k; ++x) out[x / k] += row[width - 1];
            }
            for (int sx = 0; sx < small_w; ++sx) out[sx] /= static_cast<float>(k * k);
        }
    });
    box_blur(small, small_w, small_h, extended_box(std::sqrt(sigma * sigma - k * k / 4.0) / k));
    // Small pixel i stands for the block centred on full-size i * k + (k - 1) / 2.
    std::vector<int> x_low(static_cast<std::size_t>(width));
    std::vector<float> x_weight(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        const double at = std::clamp((x - (k - 1) / 2.0) / k, 0.0, small_w - 1.0);
        x_low[static_cast<std::size_t>(x)] = std::min(static_cast<int>(at), std::max(0, small_w - 2));
        x_weight[static_cast<std::size_t>(x)] = static_cast<float>(at - x_low[static_cast<std::size_t>(x)]);
    }
    parallel_ranges(static_cast<std::size_t>(height), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            const double at = std::clamp((static_cast<double>(y) - (k - 1) / 2.0) / k, 0.0, small_h - 1.0);
            const int low = std::min(static_cast<int>(at), std::max(0, small_h - 2));
            const float wy = static_cast<float>(at - low);
            const float* top = small.data() + static_cast<std::size_t>(low) * small_w;
            const float* bottom = small.data() + static_cast<std::size_t>(std::min(low + 1, small_h - 1)) * small_w;
            float* out = values.data() + y * static_cast<std::size_t>(width);
            for (int x = 0; x < width; ++x) {
                const int i = x_low[static_cast<std::size_t>(x)];
                const int j = std::min(i + 1, small_w - 1);
                const float wx = x_weight[static_cast<std::size_t>(x)];
                const float upper = top[i] + (top[j] - top[i]) * wx;
                const float lower = bottom[i] + (bottom[j] - bottom[i]) * wx;
                out[x] = upper + (lower - upper) * wy;
            }
        }
    });
}

}  // namespace

bool is_mask_of_size(const Image& mask, int width, int height) {
    return mask.channels() == 1 && mask.width() == width && mask.height() == height;
}

bool has_nonzero(const Image& mask) {
    const auto& p = mask.pixels();
    return std::any_of(p.begin(), p.end(), [](std::uint8_t v) { return v != 0; });
}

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
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            if (row[x] == 0) continue;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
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
    const int area_w = x1 - x0 + 1, area_h = y1 - y0 + 1;
    const int padded_w = area_w + 2 * reach, padded_h = area_h + 2 * reach;
    std::vector<float> values(static_cast<std::size_t>(padded_w) * padded_h);
    parallel_ranges(static_cast<std::size_t>(padded_h), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            const std::uint8_t* row = mask.pixel(x0, y0 + std::clamp(static_cast<int>(y) - reach, 0, area_h - 1));
            float* out = values.data() + y * static_cast<std::size_t>(padded_w);
            std::fill(out, out + reach, static_cast<float>(row[0]));
            std::copy(row, row + area_w, out + reach);
            std::fill(out + reach + area_w, out + padded_w, static_cast<float>(row[area_w - 1]));
        }
    });
    if (direct) {
        convolve(values, padded_w, padded_h, kernel);
    } else if (sigma < DOWNSAMPLE_SIGMA) {
        box_blur(values, padded_w, padded_h, box);
    } else {
        blur_downsampled(values, padded_w, padded_h, sigma);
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
