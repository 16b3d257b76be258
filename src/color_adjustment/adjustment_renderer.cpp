#include "color_adjustment/adjustment_renderer.h"

#include "core/parallel_ranges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace fotaro {

namespace {

// Pixels are processed in fixed-size blocks of planar float channels. Every step
// is a loop over a whole block with a constant trip count and no branches, which
// g++ -O2 turns into SIMD code; blocks stay in cache between steps, and no
// image-sized float buffer is ever allocated.
constexpr std::size_t BLOCK = 1024;
constexpr std::size_t MIN_PIXELS_PER_THREAD = 64 * 1024;
constexpr float HSL_BAND_WIDTH = 0.13f;

struct Block {
    float r[BLOCK];
    float g[BLOCK];
    float b[BLOCK];
    float luma[BLOCK];
    float h[BLOCK];
    float l[BLOCK];
    float s[BLOCK];
    float weight[BLOCK];  // of the HSL band being applied
};

struct BandShift {
    float centre;
    float hue;
    float saturation;
    float lightness;
};

struct ChannelOffset {
    int channel;
    float amount;
};

// The adjustments turned into the single-precision constants the steps use. A
// field left at 0 means "skip this step".
struct Plan {
    float exposure_gain = 1;
    float contrast_factor = 1;
    float highlights = 0;   // highlights * 0.25
    float shadows = 0;      // shadows * 0.25
    float whites = 0;       // whites * 0.2
    float blacks = 0;       // blacks * 0.2
    float temperature = 0;  // temperature * 0.12
    float tint = 0;         // tint * 0.08
    bool hls = false;
    float saturation_factor = 1;
    float vibrance = 0;
    std::vector<BandShift> bands;
    std::vector<ChannelOffset> offsets;
    // Sorted control points with the running maximum applied to y.
    std::vector<float> curve_x, curve_y, curve_slope;
};

float band_centre(const std::string& band) {
    static const std::map<std::string, double> CENTRES = {
        {"red", 0.0},  {"orange", 1.0 / 12}, {"yellow", 1.0 / 6}, {"green", 1.0 / 3},    {"aqua", 0.5},
        {"cyan", 0.5}, {"blue", 2.0 / 3},    {"purple", 5.0 / 6}, {"magenta", 11.0 / 12}};
    return static_cast<float>(CENTRES.at(band));
}

void plan_curve(const std::vector<CurvePoint>& points, Plan& plan) {
    std::vector<CurvePoint> sorted = points;
    std::stable_sort(sorted.begin(), sorted.end(), [](const CurvePoint& a, const CurvePoint& b) { return a.x < b.x; });
    double running_max = sorted.empty() ? 0 : sorted.front().y;
    for (const CurvePoint& point : sorted) {
        running_max = std::max(running_max, point.y);
        plan.curve_x.push_back(static_cast<float>(point.x));
        plan.curve_y.push_back(static_cast<float>(running_max));
    }
    for (std::size_t j = 0; j + 1 < sorted.size(); ++j) {
        const double dx = sorted[j + 1].x - sorted[j].x;
        const double dy = plan.curve_y[j + 1] - plan.curve_y[j];
        plan.curve_slope.push_back(dx > 0 ? static_cast<float>(dy / dx) : 0.0f);
    }
}

Plan make_plan(const GlobalAdjustments& a) {
    Plan plan;
    plan.exposure_gain = static_cast<float>(std::exp2(a.exposure()));
    plan.contrast_factor = static_cast<float>(1.0 + a.contrast());
    plan.highlights = static_cast<float>(a.highlights() * 0.25);
    plan.shadows = static_cast<float>(a.shadows() * 0.25);
    plan.whites = static_cast<float>(a.whites() * 0.2);
    plan.blacks = static_cast<float>(a.blacks() * 0.2);
    plan.temperature = static_cast<float>(a.temperature() * 0.12);
    plan.tint = static_cast<float>(a.tint() * 0.08);
    plan.hls = a.saturation() != 0 || a.vibrance() != 0 || !a.hsl().empty();
    plan.saturation_factor = static_cast<float>(1.0 + a.saturation());
    plan.vibrance = static_cast<float>(a.vibrance());
    for (const HslEntry& entry : a.hsl()) {
        plan.bands.push_back({band_centre(entry.channel), static_cast<float>(entry.hue),
                              static_cast<float>(entry.saturation), static_cast<float>(entry.lightness)});
    }
    for (const RgbEntry& entry : a.rgb()) {
        plan.offsets.push_back({entry.channel_index(), static_cast<float>(entry.amount)});
    }
    plan_curve(a.curve(), plan);
    return plan;
}

inline float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Floor for the small magnitudes used here, written so that it vectorises
// without SSE4.1's round instruction.
inline float small_floor(float v) {
    const float truncated = static_cast<float>(static_cast<int>(v));
    return truncated > v ? truncated - 1.0f : truncated;
}

// Floored modulo 1: never negative.
inline float wrap01(float v) { return v - small_floor(v); }

void scale(float* __restrict v, float gain) {
    for (std::size_t i = 0; i < BLOCK; ++i) v[i] *= gain;
}

void stretch(float* __restrict v, float factor) {
    for (std::size_t i = 0; i < BLOCK; ++i) v[i] = (v[i] - 0.5f) * factor + 0.5f;
}

void add(float* __restrict v, float amount) {
    for (std::size_t i = 0; i < BLOCK; ++i) v[i] += amount;
}

void clamp_all(float* __restrict v) {
    for (std::size_t i = 0; i < BLOCK; ++i) v[i] = clamp01(v[i]);
}

void compute_luma(Block& p) {
    for (std::size_t i = 0; i < BLOCK; ++i) p.luma[i] = 0.2126f * p.r[i] + 0.7152f * p.g[i] + 0.0722f * p.b[i];
}

// rgb += amount * weight(L), the same amount on all three channels.
template <typename Weight>
void add_by_luma(Block& p, float amount, Weight weight) {
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const float delta = amount * weight(p.luma[i]);
        p.r[i] += delta;
        p.g[i] += delta;
        p.b[i] += delta;
    }
}

void tonal_steps(const Plan& plan, Block& p) {
    if (plan.highlights != 0) {
        add_by_luma(p, plan.highlights, [](float l) { return clamp01((l - 0.5f) * 2.0f); });
    }
    if (plan.shadows != 0) {
        add_by_luma(p, plan.shadows, [](float l) { return clamp01((0.5f - l) * 2.0f); });
    }
    if (plan.whites != 0) add_by_luma(p, plan.whites, [](float l) { return clamp01(l); });
    if (plan.blacks != 0) add_by_luma(p, plan.blacks, [](float l) { return 1.0f - clamp01(l); });
}

void rgb_to_hls(Block& p) {
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const float r = p.r[i], g = p.g[i], b = p.b[i];
        const float high = std::max(std::max(r, g), b);
        const float low = std::min(std::min(r, g), b);
        const float d = high - low;
        const float l = (high + low) * 0.5f;
        const float denominator = 1.0f - std::fabs(2.0f * l - 1.0f);
        const float s = denominator != 0 ? d / (denominator != 0 ? denominator : 1.0f) : 0.0f;
        const float safe_d = d != 0 ? d : 1.0f;
        const float red_turn = (g - b) / safe_d;
        const float red_h6 = red_turn < 0 ? red_turn + 6.0f : red_turn;  // mod 6 of a value in -1..1
        const float green_h6 = (b - r) / safe_d + 2.0f;
        const float blue_h6 = (r - g) / safe_d + 4.0f;
        // On a tie the later channel (red, green, blue) wins; both give the same hue.
        const float h6 = b == high ? blue_h6 : (g == high ? green_h6 : red_h6);
        p.h[i] = d != 0 ? h6 / 6.0f : 0.0f;
        p.l[i] = l;
        p.s[i] = s;
    }
}

void hls_to_rgb(Block& p) {
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const float l = p.l[i];
        const float chroma = (1.0f - std::fabs(2.0f * l - 1.0f)) * p.s[i];
        const float k = 6.0f * p.h[i];
        const float k_mod_2 = k - 2.0f * small_floor(k * 0.5f);
        const float x = chroma * (1.0f - std::fabs(k_mod_2 - 1.0f));
        const float m = l - chroma * 0.5f;
        const float r = k < 1 ? chroma : k < 2 ? x : k < 4 ? 0.0f : k < 5 ? x : chroma;
        const float g = k < 1 ? x : k < 3 ? chroma : k < 4 ? x : 0.0f;
        const float b = k < 2 ? 0.0f : k < 3 ? x : k < 5 ? chroma : x;
        p.r[i] = r + m;
        p.g[i] = g + m;
        p.b[i] = b + m;
    }
}

void shift_band(Block& p, const BandShift& band) {
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const float distance = std::fabs(wrap01(p.h[i] - band.centre + 0.5f) - 0.5f);
        p.weight[i] = clamp01(1.0f - distance / HSL_BAND_WIDTH);
    }
    if (band.hue != 0) {
        for (std::size_t i = 0; i < BLOCK; ++i) p.h[i] = wrap01(p.h[i] + band.hue * p.weight[i]);
    }
    if (band.saturation != 0) {
        for (std::size_t i = 0; i < BLOCK; ++i) p.s[i] = clamp01(p.s[i] + band.saturation * p.weight[i]);
    }
    if (band.lightness != 0) {
        for (std::size_t i = 0; i < BLOCK; ++i) p.l[i] = clamp01(p.l[i] + band.lightness * p.weight[i]);
    }
}

void hls_steps(const Plan& plan, Block& p) {
    rgb_to_hls(p);
    if (plan.saturation_factor != 1) {
        for (std::size_t i = 0; i < BLOCK; ++i) p.s[i] = clamp01(p.s[i] * plan.saturation_factor);
    }
    if (plan.vibrance != 0) {
        // Proportional to 1 - s: dull colours move most, in either direction.
        for (std::size_t i = 0; i < BLOCK; ++i) p.s[i] = clamp01(p.s[i] + plan.vibrance * (1.0f - p.s[i]));
    }
    // Each band weighs the hue already moved by the bands before it.
    for (const BandShift& band : plan.bands) shift_band(p, band);
    hls_to_rgb(p);
}

// Piecewise-linear through the control points, flat outside them. Where points
// share an x, the value at that x and above comes from the last of them.
void apply_curve(const Plan& plan, float* __restrict v) {
    const std::vector<float>& xs = plan.curve_x;
    const std::vector<float>& ys = plan.curve_y;
    if (xs.size() == 1) {
        add(v, ys[0] - xs[0]);
        clamp_all(v);
        return;
    }
    clamp_all(v);
    alignas(64) float out[BLOCK];
    std::fill(out, out + BLOCK, ys[0]);
    for (std::size_t j = 0; j + 1 < xs.size(); ++j) {
        if (!(xs[j + 1] > xs[j])) continue;  // a jump: the next point takes over at this x
        const float x0 = xs[j], y0 = ys[j], slope = plan.curve_slope[j];
        for (std::size_t i = 0; i < BLOCK; ++i) out[i] = v[i] >= x0 ? y0 + (v[i] - x0) * slope : out[i];
    }
    const float last_x = xs.back(), last_y = ys.back();
    for (std::size_t i = 0; i < BLOCK; ++i) v[i] = v[i] >= last_x ? last_y : out[i];
}

// value * 255, clamped, rounded half to even (adding 2^23 leaves no fraction
// bits, so the default rounding mode does the rounding).
void to_levels(float* __restrict v) {
    constexpr float ROUNDER = 8388608.0f;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const float level = std::min(std::max(v[i] * 255.0f, 0.0f), 255.0f);
        v[i] = (level + ROUNDER) - ROUNDER;
    }
}

void process_block(const Plan& plan, Block& p) {
    float* channels[3] = {p.r, p.g, p.b};
    if (plan.exposure_gain != 1)
        for (float* v : channels) scale(v, plan.exposure_gain);
    if (plan.contrast_factor != 1)
        for (float* v : channels) stretch(v, plan.contrast_factor);
    if (plan.highlights != 0 || plan.shadows != 0 || plan.whites != 0 || plan.blacks != 0) {
        compute_luma(p);  // once, from the values after contrast
        tonal_steps(plan, p);
    }
    if (plan.temperature != 0) {
        add(p.r, plan.temperature);
        add(p.b, -plan.temperature);
    }
    if (plan.tint != 0) add(p.g, -plan.tint);
    for (float* v : channels) clamp_all(v);
    if (plan.hls) hls_steps(plan, p);
    for (const ChannelOffset& offset : plan.offsets) add(channels[offset.channel], offset.amount);
    if (!plan.curve_x.empty())
        for (float* v : channels) apply_curve(plan, v);
    for (float* v : channels) to_levels(v);
}

const std::array<float, 256>& level_values() {
    static const std::array<float, 256> VALUES = [] {
        std::array<float, 256> values{};
        for (int i = 0; i < 256; ++i) values[i] = static_cast<float>(i) / 255.0f;
        return values;
    }();
    return VALUES;
}

void load_block(const std::uint8_t* in, std::size_t count, int channels, Block& p) {
    const std::array<float, 256>& values = level_values();
    for (std::size_t i = 0; i < count; ++i, in += channels) {
        p.r[i] = values[in[0]];
        p.g[i] = values[in[1]];
        p.b[i] = values[in[2]];
    }
    // The tail of the last block is computed too; zeros keep it harmless.
    std::fill(p.r + count, p.r + BLOCK, 0.0f);
    std::fill(p.g + count, p.g + BLOCK, 0.0f);
    std::fill(p.b + count, p.b + BLOCK, 0.0f);
}

void store_block(const Block& p, const std::uint8_t* in, std::size_t count, int channels, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i, in += channels, out += channels) {
        out[0] = static_cast<std::uint8_t>(static_cast<int>(p.r[i]));
        out[1] = static_cast<std::uint8_t>(static_cast<int>(p.g[i]));
        out[2] = static_cast<std::uint8_t>(static_cast<int>(p.b[i]));
        if (channels == 4) out[3] = in[3];
    }
}

// Built twice, for processors with AVX2 and for any other, and chosen when the
// program loads: eight lanes instead of four. Every step is inlined into each
// copy. AVX2 brings no fused multiply-add here, so both give the same bytes.
[[gnu::flatten, gnu::target_clones("avx2", "default")]] void render_range(const Plan& plan, const Image& image,
                                                                          Image& result, std::size_t begin,
                                                                          std::size_t end) {
    auto block = std::make_unique<Block>();
    const int channels = image.channels();
    for (std::size_t start = begin; start < end; start += BLOCK) {
        const std::size_t count = std::min(BLOCK, end - start);
        const std::uint8_t* in = image.data() + start * channels;
        load_block(in, count, channels, *block);
        process_block(plan, *block);
        store_block(*block, in, count, channels, result.data() + start * channels);
    }
}

}  // namespace

Image apply_global_adjustments(const Image& image, const GlobalAdjustments& adjustments) {
    if (image.channels() != 3 && image.channels() != 4) throw InvalidValue("image must be RGB or RGBA");
    if (adjustments.is_noop()) return image;

    const Plan plan = make_plan(adjustments);
    Image result(image.width(), image.height(), image.channels());
    parallel_ranges(image.pixel_count(), MIN_PIXELS_PER_THREAD,
                    [&](std::size_t begin, std::size_t end) { render_range(plan, image, result, begin, end); });
    return result;
}

}  // namespace fotaro
