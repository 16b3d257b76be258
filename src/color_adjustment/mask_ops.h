#pragma once
// Operations on 8-bit single-channel masks (0 = outside, 255 = fully inside),
// shared by face analysis, face balance and the retouch host.
#include "color_adjustment/image.h"

namespace fotaro {

// True for an 8-bit single-channel image of exactly width x height pixels.
bool is_mask_of_size(const Image& mask, int width, int height);
// True when some pixel is not 0.
bool has_nonzero(const Image& mask);

// a * b / 255, rounded down, per pixel. Both masks have the same size.
Image multiply_masks(const Image& a, const Image& b);
// The per-pixel maximum. Both masks have the same size.
Image lighter_masks(const Image& a, const Image& b);
// 255 - v per pixel.
Image invert_mask(const Image& mask);

// A Gaussian blur of standard deviation sigma with the edges extended. The cost
// per pixel does not grow with sigma; values stay within two levels of the
// exact blur. Only the mask's non-zero area and a margin the blur can reach are
// worked on; the rest stays 0.
Image gaussian_blur_mask(const Image& mask, double sigma);

}  // namespace fotaro
