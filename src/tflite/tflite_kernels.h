#pragma once
// The operator kernels of the TFLite runtime on NHWC float32 tensors. Callers
// have checked every shape; kernels only compute. The larger ones split their
// output rows over the cores with parallel_ranges.
#include <cstddef>
#include <vector>

namespace fotaro::tflite {

enum class Fused { none, relu, relu_n1_to_1, relu6 };

struct Dims {  // batch, height, width, channels
    int n = 1, h = 1, w = 1, c = 1;
    std::size_t size() const { return static_cast<std::size_t>(n) * h * w * c; }
};

struct Window {
    int kernel_h = 1, kernel_w = 1;
    int stride_h = 1, stride_w = 1;
    int pad_top = 0, pad_left = 0;
};

// Convolution tiles: output channels per tile, neighbouring pixels per tile.
inline constexpr int CONV_CHANNEL_TILE = 16;
inline constexpr int CONV_PIXEL_TILE = 4;
// Output channels rounded up to whole tiles: the weights' innermost extent.
int conv_padded_channels(int out_channels);

// weights laid out [kernel_h][kernel_w][in channels][conv_padded_channels(out
// channels)], zero past the last output channel; bias per output channel.
void conv_2d(const float* in, Dims in_dims, const float* weights, const float* bias, Dims out_dims, Window window,
             Fused fused, float* out);
// weights laid out [kernel_h][kernel_w][channels] (depth multiplier 1).
void depthwise_conv_2d(const float* in, Dims in_dims, const float* weights, const float* bias, Dims out_dims,
                       Window window, Fused fused, float* out);
// Padding cells are left out of the maximum.
void max_pool_2d(const float* in, Dims in_dims, Dims out_dims, Window window, Fused fused, float* out);
// Padding cells are left out of the mean (each window divides by the cells it covers).
void average_pool_2d(const float* in, Dims in_dims, Dims out_dims, Window window, Fused fused, float* out);
void add(const float* a, const float* b, std::size_t count, Fused fused, float* out);
// Element-wise product with broadcasting: each dimension of a and b equals
// out's or is 1 (that operand's value repeats along it).
void mul(const float* a, Dims a_dims, const float* b, Dims b_dims, Dims out_dims, Fused fused, float* out);
// 1 / (1 + e^-x).
void logistic(const float* in, std::size_t count, float* out);
// x * relu6(x + 3) / 6.
void hard_swish(const float* in, std::size_t count, float* out);
// Transposed convolution with bias (the custom Convolution2DTransposeBias):
// input pixel (y, x) adds in * weight[o][ky][kx][i] to output pixel
// (y * stride_h + ky - pad_top, x * stride_w + kx - pad_left); weights laid out
// [out channels][kernel_h][kernel_w][in channels] as in the file.
void transpose_conv_2d(const float* in, Dims in_dims, const float* weights, const float* bias, Dims out_dims,
                       Window window, float* out);
// alpha holds one slope per channel (the innermost dimension).
void prelu(const float* in, const float* alpha, std::size_t count, std::size_t channels, float* out);
void apply_fused(float* values, std::size_t count, Fused fused);
// Zero padding of a 4-D tensor: before[d] and after[d] cells on dimension d.
void pad(const float* in, Dims in_dims, const int before[4], Dims out_dims, float* out);
// Bilinear resize of every channel plane as TFLite's RESIZE_BILINEAR computes
// it: source row of output row y is y * scale, or (y + 0.5) * scale - 0.5 with
// half-pixel centres, scale being in / out, or (in - 1) / (out - 1) when the
// corners are aligned; neighbours are clamped to the input.
void resize_bilinear(const float* in, Dims in_dims, Dims out_dims, bool align_corners, bool half_pixel_centers,
                     float* out);
// Joins inputs along one axis: each input is outer blocks of inner[k] values.
void concatenation(const std::vector<const float*>& inputs, const std::vector<std::size_t>& inner, std::size_t outer,
                   float* out);

}  // namespace fotaro::tflite
