// Mask operations, and the fast Gaussian blur against a directly computed one.
#include "color_adjustment/mask_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace fotaro {
namespace {

Image mask_of(int width, int height, std::vector<std::uint8_t> values) {
    return Image(width, height, 1, std::move(values));
}

TEST(MaskOps, PerPixelOperations) {
    const Image a = mask_of(4, 1, {0, 255, 128, 200});
    const Image b = mask_of(4, 1, {255, 255, 255, 100});
    EXPECT_EQ(multiply_masks(a, b).pixels(), (std::vector<std::uint8_t>{0, 255, 128, 78}));  // 20000/255 = 78.4
    EXPECT_EQ(lighter_masks(a, b).pixels(), (std::vector<std::uint8_t>{255, 255, 255, 200}));
    EXPECT_EQ(invert_mask(a).pixels(), (std::vector<std::uint8_t>{255, 0, 127, 55}));
    EXPECT_TRUE(has_nonzero(a));
    EXPECT_FALSE(has_nonzero(Image(3, 3, 1)));
    EXPECT_TRUE(is_mask_of_size(a, 4, 1));
    EXPECT_FALSE(is_mask_of_size(a, 1, 4));
    EXPECT_FALSE(is_mask_of_size(Image(4, 1, 3), 4, 1));
    EXPECT_THROW(multiply_masks(a, Image(3, 1, 1)), std::invalid_argument);
}

// The exact blur: a sampled Gaussian out to 6 sigma, normalised, edges extended;
// compared after rounding to levels.
std::vector<double> exact_blur(const Image& mask, double sigma) {
    const int w = mask.width(), h = mask.height();
    const int reach = static_cast<int>(std::ceil(6 * sigma));
    std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1));
    double total = 0;
    for (int k = -reach; k <= reach; ++k)
        total += kernel[static_cast<std::size_t>(k + reach)] = std::exp(-k * k / (2 * sigma * sigma));
    for (double& weight : kernel) weight /= total;
    std::vector<double> rows(static_cast<std::size_t>(w) * h), out(rows.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int k = -reach; k <= reach; ++k)
                sum += kernel[static_cast<std::size_t>(k + reach)] * *mask.pixel(std::clamp(x + k, 0, w - 1), y);
            rows[static_cast<std::size_t>(y) * w + x] = sum;
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int k = -reach; k <= reach; ++k)
                sum += kernel[static_cast<std::size_t>(k + reach)] *
                       rows[static_cast<std::size_t>(std::clamp(y + k, 0, h - 1)) * w + x];
            out[static_cast<std::size_t>(y) * w + x] = sum;
        }
    }
    return out;
}

TEST(MaskOps, BlurStaysWithinTwoLevelsOfTheExactBlur) {
    const struct {
        int width, height;
        double sigma;
    } cases[] = {{300, 260, 18},  {40, 30, 1},    {60, 50, 2.5},    {120, 100, 3},
                 {120, 100, 5.4}, {200, 200, 32}, {200, 160, 11.5}, {300, 300, 40}};
    for (const auto& c : cases) {
        // A filled ellipse, a thin line and a single dot.
        Image mask(c.width, c.height, 1);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const double dx = (x - c.width * 0.4) / (c.width * 0.25), dy = (y - c.height * 0.5) / (c.height * 0.3);
                if (dx * dx + dy * dy <= 1 || x == c.width * 3 / 4 || (x == c.width - 3 && y == 2))
                    *mask.pixel(x, y) = 255;
            }
        }
        const Image blurred = gaussian_blur_mask(mask, c.sigma);
        const std::vector<double> exact = exact_blur(mask, c.sigma);
        double worst = 0;
        for (std::size_t i = 0; i < exact.size(); ++i)
            worst = std::max(worst, std::abs(blurred.data()[i] - std::nearbyint(exact[i])));
        EXPECT_LE(worst, 2.0) << "sigma " << c.sigma;
    }
    EXPECT_EQ(gaussian_blur_mask(Image(10, 10, 1), 3), Image(10, 10, 1));
}

}  // namespace
}  // namespace fotaro
