#include "tflite/tflite_kernels.h"

#include "core/parallel_ranges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace fotaro::tflite {
namespace {

// Splitting an operator costs a thread start; below this many multiply-adds per
// range it is not worth it.
constexpr std::size_t MIN_WORK_PER_RANGE = 1u << 20;

// Calls work(begin, end) over the rows (batch x height) of an output, split so
// that each range has at least MIN_WORK_PER_RANGE of work.
template <class Work>
void over_rows(Dims out, std::size_t work_per_row, Work work) {
    const std::size_t rows = static_cast<std::size_t>(out.n) * out.h;
    const std::size_t min_rows = std::max<std::size_t>(1, MIN_WORK_PER_RANGE / std::max<std::size_t>(1, work_per_row));
    parallel_ranges(rows, min_rows, work);
}

inline void clamp_all(float* __restrict values, std::size_t count, float low, float high) {
    for (std::size_t i = 0; i < count; ++i) values[i] = std::min(std::max(values[i], low), high);
}

}  // namespace

void apply_fused(float* values, std::size_t count, Fused fused) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    switch (fused) {
        case Fused::none:
            return;
        case Fused::relu:
            clamp_all(values, count, 0.0f, INF);
            return;
        case Fused::relu_n1_to_1:
            clamp_all(values, count, -1.0f, 1.0f);
            return;
        case Fused::relu6:
            clamp_all(values, count, 0.0f, 6.0f);
            return;
    }
}

namespace {

struct ConvArgs {
    const float* in;
    Dims in_dims;
    const float* weights;
    const float* bias;
    Dims out_dims;
    Window window;
    Fused fused;
    float* out;
};

// Output rows [begin, end) of a convolution, in tiles of CONV_PIXEL_TILE
// neighbouring pixels by CONV_CHANNEL_TILE output channels: the tile's sums stay
// in registers while the input channels run, and each weight read serves four
// pixels. Cloned for AVX2 + FMA where the processor has them.
[[gnu::target_clones("arch=x86-64-v3", "default")]] void conv_rows(const ConvArgs& a, std::size_t begin,
                                                                   std::size_t end) {
    const int ic = a.in_dims.c;
    const int oc = a.out_dims.c;
    const int padded_oc = conv_padded_channels(oc);
    const std::vector<float> zeros(static_cast<std::size_t>(ic), 0.0f);  // reads outside the input
    for (std::size_t row = begin; row < end; ++row) {
        const int b = static_cast<int>(row / a.out_dims.h);
        const int oy = static_cast<int>(row % a.out_dims.h);
        for (int ox0 = 0; ox0 < a.out_dims.w; ox0 += CONV_PIXEL_TILE) {
            const int pixels = std::min(CONV_PIXEL_TILE, a.out_dims.w - ox0);
            for (int o0 = 0; o0 < oc; o0 += CONV_CHANNEL_TILE) {
                float acc[CONV_PIXEL_TILE][CONV_CHANNEL_TILE];
                for (int p = 0; p < CONV_PIXEL_TILE; ++p) {
                    for (int j = 0; j < CONV_CHANNEL_TILE; ++j) acc[p][j] = o0 + j < oc ? a.bias[o0 + j] : 0.0f;
                }
                for (int ky = 0; ky < a.window.kernel_h; ++ky) {
                    const int iy = oy * a.window.stride_h - a.window.pad_top + ky;
                    if (iy < 0 || iy >= a.in_dims.h) continue;
                    for (int kx = 0; kx < a.window.kernel_w; ++kx) {
                        const float* src[CONV_PIXEL_TILE];
                        for (int p = 0; p < CONV_PIXEL_TILE; ++p) {
                            const int ix = (ox0 + std::min(p, pixels - 1)) * a.window.stride_w - a.window.pad_left + kx;
                            src[p] =
                                ix < 0 || ix >= a.in_dims.w
                                    ? zeros.data()
                                    : a.in + ((static_cast<std::size_t>(b) * a.in_dims.h + iy) * a.in_dims.w + ix) * ic;
                        }
                        const float* w =
                            a.weights + static_cast<std::size_t>(ky * a.window.kernel_w + kx) * ic * padded_oc + o0;
                        for (int c = 0; c < ic; ++c) {
                            const float* __restrict wc = w + static_cast<std::size_t>(c) * padded_oc;
                            for (int p = 0; p < CONV_PIXEL_TILE; ++p) {
                                const float v = src[p][c];
                                for (int j = 0; j < CONV_CHANNEL_TILE; ++j) acc[p][j] += v * wc[j];
                            }
                        }
                    }
                }
                const int channels = std::min(CONV_CHANNEL_TILE, oc - o0);
                for (int p = 0; p < pixels; ++p) {
                    float* dst = a.out + (row * a.out_dims.w + ox0 + p) * oc + o0;
                    std::copy(acc[p], acc[p] + channels, dst);
                    apply_fused(dst, static_cast<std::size_t>(channels), a.fused);
                }
            }
        }
    }
}

}  // namespace

int conv_padded_channels(int out_channels) {
    return (out_channels + CONV_CHANNEL_TILE - 1) / CONV_CHANNEL_TILE * CONV_CHANNEL_TILE;
}

void conv_2d(const float* in, Dims in_dims, const float* weights, const float* bias, Dims out_dims, Window window,
             Fused fused, float* out) {
    const ConvArgs args{in, in_dims, weights, bias, out_dims, window, fused, out};
    const std::size_t work_per_row =
        static_cast<std::size_t>(out_dims.w) * out_dims.c * in_dims.c * window.kernel_h * window.kernel_w;
    over_rows(out_dims, work_per_row, [&](std::size_t begin, std::size_t end) { conv_rows(args, begin, end); });
}

namespace {

// Output rows [begin, end) of a depthwise convolution; the inner loop runs over
// channels. Cloned for AVX2 + FMA where the processor has them.
[[gnu::target_clones("arch=x86-64-v3", "default")]] void depthwise_rows(const ConvArgs& a, std::size_t begin,
                                                                        std::size_t end) {
    const int channels = a.out_dims.c;
    for (std::size_t row = begin; row < end; ++row) {
        const int b = static_cast<int>(row / a.out_dims.h);
        const int oy = static_cast<int>(row % a.out_dims.h);
        for (int ox = 0; ox < a.out_dims.w; ++ox) {
            float* __restrict acc = a.out + (row * a.out_dims.w + ox) * channels;
            std::memcpy(acc, a.bias, sizeof(float) * channels);
            for (int ky = 0; ky < a.window.kernel_h; ++ky) {
                const int iy = oy * a.window.stride_h - a.window.pad_top + ky;
                if (iy < 0 || iy >= a.in_dims.h) continue;
                for (int kx = 0; kx < a.window.kernel_w; ++kx) {
                    const int ix = ox * a.window.stride_w - a.window.pad_left + kx;
                    if (ix < 0 || ix >= a.in_dims.w) continue;
                    const float* __restrict src =
                        a.in + ((static_cast<std::size_t>(b) * a.in_dims.h + iy) * a.in_dims.w + ix) * channels;
                    const float* __restrict w =
                        a.weights + static_cast<std::size_t>(ky * a.window.kernel_w + kx) * channels;
                    for (int c = 0; c < channels; ++c) acc[c] += src[c] * w[c];
                }
            }
            apply_fused(acc, static_cast<std::size_t>(channels), a.fused);
        }
    }
}

}  // namespace

void depthwise_conv_2d(const float* in, Dims in_dims, const float* weights, const float* bias, Dims out_dims,
                       Window window, Fused fused, float* out) {
    const ConvArgs args{in, in_dims, weights, bias, out_dims, window, fused, out};
    const std::size_t work_per_row =
        static_cast<std::size_t>(out_dims.w) * out_dims.c * window.kernel_h * window.kernel_w;
    over_rows(out_dims, work_per_row, [&](std::size_t begin, std::size_t end) { depthwise_rows(args, begin, end); });
}

void max_pool_2d(const float* in, Dims in_dims, Dims out_dims, Window window, Fused fused, float* out) {
    const int channels = out_dims.c;
    const std::size_t work_per_row =
        static_cast<std::size_t>(out_dims.w) * channels * window.kernel_h * window.kernel_w;
    over_rows(out_dims, work_per_row, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const int b = static_cast<int>(row / out_dims.h);
            const int oy = static_cast<int>(row % out_dims.h);
            for (int ox = 0; ox < out_dims.w; ++ox) {
                float* __restrict acc = out + (row * out_dims.w + ox) * channels;
                std::fill(acc, acc + channels, -std::numeric_limits<float>::infinity());
                for (int ky = 0; ky < window.kernel_h; ++ky) {
                    const int iy = oy * window.stride_h - window.pad_top + ky;
                    if (iy < 0 || iy >= in_dims.h) continue;
                    for (int kx = 0; kx < window.kernel_w; ++kx) {
                        const int ix = ox * window.stride_w - window.pad_left + kx;
                        if (ix < 0 || ix >= in_dims.w) continue;
                        const float* __restrict src =
                            in + ((static_cast<std::size_t>(b) * in_dims.h + iy) * in_dims.w + ix) * channels;
                        for (int c = 0; c < channels; ++c) acc[c] = std::max(acc[c], src[c]);
                    }
                }
                apply_fused(acc, channels, fused);
            }
        }
    });
}

void add(const float* a, const float* b, std::size_t count, Fused fused, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = a[i] + b[i];
    apply_fused(out, count, fused);
}

void prelu(const float* in, const float* alpha, std::size_t count, std::size_t channels, float* out) {
    for (std::size_t base = 0; base < count; base += channels) {
        const float* __restrict src = in + base;
        float* __restrict dst = out + base;
        for (std::size_t c = 0; c < channels; ++c) dst[c] = src[c] >= 0.0f ? src[c] : src[c] * alpha[c];
    }
}

void pad(const float* in, Dims in_dims, const int before[4], Dims out_dims, float* out) {
    std::fill(out, out + out_dims.size(), 0.0f);
    for (int b = 0; b < in_dims.n; ++b) {
        for (int y = 0; y < in_dims.h; ++y) {
            for (int x = 0; x < in_dims.w; ++x) {
                const float* src = in + ((static_cast<std::size_t>(b) * in_dims.h + y) * in_dims.w + x) * in_dims.c;
                float* dst = out +
                             ((static_cast<std::size_t>(b + before[0]) * out_dims.h + y + before[1]) * out_dims.w + x +
                              before[2]) *
                                 out_dims.c +
                             before[3];
                std::memcpy(dst, src, sizeof(float) * in_dims.c);
            }
        }
    }
}

namespace {

// The two source indices of an output index on one axis and the weight of the
// second, computed as TFLite's reference kernel does (the weight may leave
// 0 ... 1 where both indices are clamped to the same edge cell).
struct Taps {
    int low, high;
    float weight;
};

Taps taps_of(int index, float scale, bool half_pixel_centers, int size) {
    const float source =
        half_pixel_centers ? (static_cast<float>(index) + 0.5f) * scale - 0.5f : static_cast<float>(index) * scale;
    const int low = std::max(static_cast<int>(std::floor(source)), 0);
    const int high = std::min(static_cast<int>(std::ceil(source)), size - 1);
    return {low, high, source - static_cast<float>(low)};
}

float resize_scale(int in, int out, bool align_corners) {
    return align_corners && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                    : static_cast<float>(in) / static_cast<float>(out);
}

}  // namespace

void resize_bilinear(const float* in, Dims in_dims, Dims out_dims, bool align_corners, bool half_pixel_centers,
                     float* out) {
    const float scale_y = resize_scale(in_dims.h, out_dims.h, align_corners);
    const float scale_x = resize_scale(in_dims.w, out_dims.w, align_corners);
    const int channels = out_dims.c;
    std::vector<Taps> columns(static_cast<std::size_t>(out_dims.w));
    for (int x = 0; x < out_dims.w; ++x)
        columns[static_cast<std::size_t>(x)] = taps_of(x, scale_x, half_pixel_centers, in_dims.w);
    auto at = [&](int b, int y, int x) {
        return in + ((static_cast<std::size_t>(b) * in_dims.h + y) * in_dims.w + x) * channels;
    };
    float* dst = out;
    for (int b = 0; b < out_dims.n; ++b) {
        for (int y = 0; y < out_dims.h; ++y) {
            const Taps row = taps_of(y, scale_y, half_pixel_centers, in_dims.h);
            for (const Taps& column : columns) {
                const float* __restrict a = at(b, row.low, column.low);
                const float* __restrict c = at(b, row.high, column.low);
                const float* __restrict d = at(b, row.low, column.high);
                const float* __restrict e = at(b, row.high, column.high);
                const float wy = row.weight, wx = column.weight;
                for (int k = 0; k < channels; ++k) {
                    dst[k] = a[k] * (1 - wy) * (1 - wx) + c[k] * wy * (1 - wx) + d[k] * (1 - wy) * wx + e[k] * wy * wx;
                }
                dst += channels;
            }
        }
    }
}

void concatenation(const std::vector<const float*>& inputs, const std::vector<std::size_t>& inner, std::size_t outer,
                   float* out) {
    for (std::size_t block = 0; block < outer; ++block) {
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            std::memcpy(out, inputs[k] + block * inner[k], sizeof(float) * inner[k]);
            out += inner[k];
        }
    }
}

void average_pool_2d(const float* in, Dims in_dims, Dims out_dims, Window window, Fused fused, float* out) {
    const int channels = out_dims.c;
    std::vector<double> sum(static_cast<std::size_t>(channels));
    for (int b = 0; b < out_dims.n; ++b) {
        for (int oy = 0; oy < out_dims.h; ++oy) {
            const int y0 = std::max(oy * window.stride_h - window.pad_top, 0);
            const int y1 = std::min(oy * window.stride_h - window.pad_top + window.kernel_h, in_dims.h);
            for (int ox = 0; ox < out_dims.w; ++ox) {
                const int x0 = std::max(ox * window.stride_w - window.pad_left, 0);
                const int x1 = std::min(ox * window.stride_w - window.pad_left + window.kernel_w, in_dims.w);
                std::fill(sum.begin(), sum.end(), 0.0);
                for (int y = y0; y < y1; ++y) {
                    for (int x = x0; x < x1; ++x) {
                        const float* px =
                            in + ((static_cast<std::size_t>(b) * in_dims.h + y) * in_dims.w + x) * channels;
                        for (int k = 0; k < channels; ++k) sum[static_cast<std::size_t>(k)] += px[k];
                    }
                }
                const double cells = std::max(1, (y1 - y0) * (x1 - x0));
                float* dst = out + ((static_cast<std::size_t>(b) * out_dims.h + oy) * out_dims.w + ox) * channels;
                for (int k = 0; k < channels; ++k)
                    dst[k] = static_cast<float>(sum[static_cast<std::size_t>(k)] / cells);
                apply_fused(dst, static_cast<std::size_t>(channels), fused);
            }
        }
    }
}

void mul(const float* a, Dims a_dims, const float* b, Dims b_dims, Dims out_dims, Fused fused, float* out) {
    // Strides of 0 repeat an operand along a dimension of extent 1.
    auto strides = [](Dims d) {
        const std::size_t c = d.c == 1 ? 0 : 1;
        const std::size_t w = d.w == 1 ? 0 : static_cast<std::size_t>(d.c);
        const std::size_t h = d.h == 1 ? 0 : static_cast<std::size_t>(d.c) * d.w;
        const std::size_t n = d.n == 1 ? 0 : static_cast<std::size_t>(d.c) * d.w * d.h;
        return std::array<std::size_t, 4>{n, h, w, c};
    };
    const auto sa = strides(a_dims), sb = strides(b_dims);
    float* dst = out;
    for (int n = 0; n < out_dims.n; ++n) {
        for (int y = 0; y < out_dims.h; ++y) {
            for (int x = 0; x < out_dims.w; ++x) {
                const float* __restrict pa = a + n * sa[0] + y * sa[1] + x * sa[2];
                const float* __restrict pb = b + n * sb[0] + y * sb[1] + x * sb[2];
                if (sa[3] == 1 && sb[3] == 1) {
                    for (int k = 0; k < out_dims.c; ++k) dst[k] = pa[k] * pb[k];
                } else {
                    for (int k = 0; k < out_dims.c; ++k) dst[k] = pa[k * sa[3]] * pb[k * sb[3]];
                }
                dst += out_dims.c;
            }
        }
    }
    apply_fused(out, out_dims.size(), fused);
}

void logistic(const float* in, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void hard_swish(const float* in, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = in[i];
        out[i] = x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) * (1.0f / 6.0f);
    }
}

void transpose_conv_2d(const float* in, Dims in_dims, const float* weights, const float* bias, Dims out_dims,
                       Window window, float* out) {
    const int oc = out_dims.c, ic = in_dims.c;
    for (std::size_t i = 0; i < out_dims.size(); ++i) out[i] = bias[i % static_cast<std::size_t>(oc)];
    for (int b = 0; b < in_dims.n; ++b) {
        for (int y = 0; y < in_dims.h; ++y) {
            for (int x = 0; x < in_dims.w; ++x) {
                const float* src = in + ((static_cast<std::size_t>(b) * in_dims.h + y) * in_dims.w + x) * ic;
                for (int ky = 0; ky < window.kernel_h; ++ky) {
                    const int out_y = y * window.stride_h + ky - window.pad_top;
                    if (out_y < 0 || out_y >= out_dims.h) continue;
                    for (int kx = 0; kx < window.kernel_w; ++kx) {
                        const int out_x = x * window.stride_w + kx - window.pad_left;
                        if (out_x < 0 || out_x >= out_dims.w) continue;
                        float* dst =
                            out + ((static_cast<std::size_t>(b) * out_dims.h + out_y) * out_dims.w + out_x) * oc;
                        for (int o = 0; o < oc; ++o) {
                            const float* w =
                                weights +
                                ((static_cast<std::size_t>(o) * window.kernel_h + ky) * window.kernel_w + kx) * ic;
                            float acc = 0.0f;
                            for (int k = 0; k < ic; ++k) acc += src[k] * w[k];
                            dst[o] += acc;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace fotaro::tflite
