#include "color_adjustment/face_balance.h"

#include <algorithm>
#include <cmath>

#include "color_adjustment/adjustment_renderer.h"
#include "color_adjustment/mask_ops.h"
#include "color_adjustment/parallel_ranges.h"
#include "color_adjustment/pixel_ops.h"
#include "core/errors.h"
#include "core/image_check.h"  // MAX_IMAGE_PIXELS

namespace fotaro {
namespace {

const char* const METRICS_FAILED = "无法计算脸部左右亮度";
const char* const METRICS_NOT_RGB = "输入图像必须为 RGB 或 RGBA";
const char* const METRICS_NO_ANALYSIS = "人脸分析不可用";
const char* const METRICS_BAD_SENSITIVITY = "灵敏度必须在 0 到 1 之间";
const char* const METRICS_NO_MASK = "人脸蒙版不可用";
const char* const METRICS_MASK_SIZE = "人脸蒙版尺寸与图像不匹配";
const char* const METRICS_NO_SAMPLES = "左右脸部有效采样不足";

const char* const NOT_RGB = "image must be RGB or RGBA";
const char* const BAD_MASK = "mask must be an L image matching the source";

// Rec. 709 luma on 0 ... 255 values.
double luma(const std::uint8_t* rgb) { return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]; }

double threshold_of(double sensitivity) { return 10 - 6 * sensitivity; }

void require_rgb(const Image& image) {
    if (image.channels() != 3 && image.channels() != 4) throw InvalidValue(NOT_RGB);
}

// Two integers above 1 whose product stays within the image limit.
std::pair<int, int> size_of(const JsonValue& image_size) {
    if (!image_size.is_array() || image_size.size() != 2 || !image_size[0].is_number_integer() ||
        !image_size[1].is_number_integer()) {
        throw InvalidValue("image size is invalid");
    }
    const std::int64_t width = image_size[0].get<std::int64_t>(), height = image_size[1].get<std::int64_t>();
    const auto limit = static_cast<std::int64_t>(MAX_IMAGE_PIXELS);
    if (width <= 1 || height <= 1 || width > limit || height > limit || width * height > limit) {
        throw InvalidValue("image size is invalid");
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

// The image-left (x at or left of the dividing line) or image-right half of a
// width x height mask, the line running from (top_x, 0) to (bottom_x, height).
Image half_plane(int width, int height, double top_x, double bottom_x, bool left) {
    Image mask(width, height, 1);
    for (int y = 0; y < height; ++y) {
        const double line = top_x + (bottom_x - top_x) * y / height;
        const int edge = static_cast<int>(std::nearbyint(line));
        std::uint8_t* row = mask.pixel(0, y);
        const int begin = left ? 0 : std::clamp(edge, 0, width);
        const int end = left ? std::clamp(edge + 1, 0, width) : width;
        std::fill(row + begin, row + end, 255);
    }
    return mask;
}

// The median of values (the mean of the two middle ones for an even count);
// reorders values, which must not be empty.
double median_of(std::vector<double>& values) {
    const std::size_t n = values.size();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (n % 2 == 1) return *middle;
    return (*std::max_element(values.begin(), middle) + *middle) / 2;
}

// The q-th quantile with linear interpolation between ordered samples;
// reorders values, which must not be empty.
double percentile(std::vector<double>& values, double q) {
    const double position = (static_cast<double>(values.size()) - 1) * q;
    const std::size_t below = static_cast<std::size_t>(std::floor(position));
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(below);
    std::nth_element(values.begin(), at, values.end());
    const double low = *at;
    if (below + 1 >= values.size()) return low;
    const double high = *std::min_element(at + 1, values.end());
    return low + (high - low) * (position - static_cast<double>(below));
}

// Calls per_pixel(in, out) on the RGB bytes of every pixel of a copy of the
// image (alpha untouched), split over the cores, with the pixel index.
template <typename PerPixel>
Image transform_pixels(const Image& image, PerPixel per_pixel) {
    Image out = image;
    const int channels = image.channels();
    const std::uint8_t* in = image.data();
    std::uint8_t* dst = out.data();
    parallel_ranges(image.pixel_count(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) per_pixel(i, in + i * channels, dst + i * channels);
    });
    return out;
}

JsonValue unavailable_metrics(const char* message) {
    return JsonValue{{"status", "unavailable"}, {"message", message}, {"backend", "none"}, {"degraded", false}};
}

}  // namespace

void BalanceMasks::set(const std::string& name, Image mask) {
    for (auto& [key, value] : entries_) {
        if (key == name) {
            value = std::move(mask);
            return;
        }
    }
    entries_.emplace_back(name, std::move(mask));
}

const Image* BalanceMasks::find(const std::string& name) const {
    for (const auto& [key, value] : entries_) {
        if (key == name) return &value;
    }
    return nullptr;
}

BalanceMasks build_face_balance_masks(const FaceAnalysis& analysis, const JsonValue& image_size,
                                      const Image* neck_mask) {
    if (!analysis.ready()) throw InvalidValue("ready face analysis is required");
    const auto [width, height] = size_of(image_size);
    if (!analysis.face_mask || !analysis.protected_mask) throw InvalidValue("face analysis masks are unavailable");
    if (!is_mask_of_size(*analysis.face_mask, width, height) ||
        !is_mask_of_size(*analysis.protected_mask, width, height)) {
        throw InvalidValue("face analysis mask size does not match image");
    }
    if (neck_mask && !is_mask_of_size(*neck_mask, width, height)) {
        throw InvalidValue("neck mask size does not match image");
    }
    if (neck_mask && !has_nonzero(*neck_mask)) neck_mask = nullptr;
    if (analysis.midline.size() != 4) throw InvalidValue("face analysis midline is unavailable");
    for (double value : analysis.midline) {
        if (!std::isfinite(value)) throw InvalidValue("face analysis midline is invalid");
    }

    // The nose-bridge-to-chin line, extended over the full height.
    const double x0 = analysis.midline[0], y0 = analysis.midline[1];
    const double x1 = analysis.midline[2], y1 = analysis.midline[3];
    auto midline_x = [&](double y) { return std::abs(y1 - y0) < 1e-6 ? x0 : x0 + (y - y0) * (x1 - x0) / (y1 - y0); };
    const double top_x = std::nearbyint(std::clamp(midline_x(0), 0.0, 1.0) * width);
    const double bottom_x = std::nearbyint(std::clamp(midline_x(1), 0.0, 1.0) * width);
    const Image left_half = half_plane(width, height, top_x, bottom_x, true);
    const Image right_half = half_plane(width, height, top_x, bottom_x, false);
    const double transition = std::max(1.0, 0.012 * std::min(width, height));

    BalanceMasks masks;
    Image face = neck_mask ? lighter_masks(*analysis.face_mask, *neck_mask) : *analysis.face_mask;
    Image left = detail::region_mask(analysis.left_regions, width, height);
    Image right = detail::region_mask(analysis.right_regions, width, height);
    if (neck_mask) {
        left = lighter_masks(left, multiply_masks(*neck_mask, left_half));
        right = lighter_masks(right, multiply_masks(*neck_mask, right_half));
    }
    Image left_face = multiply_masks(face, gaussian_blur_mask(left_half, transition));
    Image right_face = multiply_masks(face, gaussian_blur_mask(right_half, transition));
    masks.set("face", std::move(face));
    masks.set("left", std::move(left));
    masks.set("right", std::move(right));
    masks.set("left_face", std::move(left_face));
    masks.set("right_face", std::move(right_face));
    masks.set("protected", *analysis.protected_mask);
    if (neck_mask) masks.set("neck", *neck_mask);
    return masks;
}

JsonValue calculate_balance_metrics(const Image& image, const FaceAnalysis& analysis, const JsonValue& sensitivity) {
    try {
        if (image.channels() != 3 && image.channels() != 4) return unavailable_metrics(METRICS_NOT_RGB);
        if (!analysis.ready()) return unavailable_metrics(METRICS_NO_ANALYSIS);
        const std::optional<double> level = detail::number_of(sensitivity);
        if (!level || !std::isfinite(*level) || *level < 0 || *level > 1) {
            return unavailable_metrics(METRICS_BAD_SENSITIVITY);
        }
        if (!analysis.face_mask || !analysis.protected_mask) return unavailable_metrics(METRICS_NO_MASK);
        const int width = image.width(), height = image.height();
        if (!is_mask_of_size(*analysis.face_mask, width, height) ||
            !is_mask_of_size(*analysis.protected_mask, width, height)) {
            return unavailable_metrics(METRICS_MASK_SIZE);
        }

        // Sample where a region, the face (above 8) and no protected feature meet.
        const std::uint8_t* face = analysis.face_mask->data();
        const std::uint8_t* features = analysis.protected_mask->data();
        auto samples = [&](const std::vector<RegionBox>& regions) {
            Image mask = detail::region_mask(regions, width, height);
            std::uint8_t* m = mask.data();
            for (std::size_t i = 0, n = mask.pixel_count(); i < n; ++i) {
                if (face[i] <= 8 || features[i] > 0) m[i] = 0;
            }
            return mask;
        };
        const Image lightness = detail::lab_lightness(image);
        const detail::RobustValue left = detail::robust_lab_l(lightness, samples(analysis.left_regions));
        const detail::RobustValue right = detail::robust_lab_l(lightness, samples(analysis.right_regions));
        const std::uint64_t sample_count = std::min(left.count, right.count);

        JsonValue metrics = unavailable_metrics(METRICS_FAILED);
        metrics["backend"] = "lab-histogram";
        metrics["degraded"] = !NUMERIC_ARRAYS_AVAILABLE;
        if (!left.value || !right.value || sample_count == 0) {
            metrics["message"] = METRICS_NO_SAMPLES;
            return metrics;
        }
        const double delta = *left.value - *right.value;
        const double threshold = threshold_of(*level);
        metrics["status"] = "ready";
        metrics["message"] = "";
        metrics["left_luminance"] = *left.value;
        metrics["right_luminance"] = *right.value;
        metrics["delta_luminance"] = delta;
        metrics["recommended_strength"] = std::clamp((std::abs(delta) - threshold) / 28, 0.0, 1.0);
        metrics["confidence"] = std::clamp(analysis.confidence, 0.0, 1.0);
        metrics["trigger_threshold"] = threshold;
        metrics["sample_count"] = sample_count;
        return metrics;
    } catch (const std::exception&) {
        return unavailable_metrics(METRICS_FAILED);
    }
}

Image apply_face_balance(const Image& image, const BalanceMasks& masks, const BalanceSettings& settings,
                         const JsonValue&) {
    require_rgb(image);
    const int width = image.width(), height = image.height();
    auto mask = [&](const char* key) { return detail::mask_from_mapping(masks, key, width, height); };
    const Image* face = mask("face");
    const Image* left = mask("left");
    const Image* right = mask("right");
    const Image* neck = mask("neck");
    const Image* left_face = mask("left_face");
    const Image* right_face = mask("right_face");
    const Image* features = mask("protected");
    if (!left_face) left_face = left;
    if (!right_face) right_face = right;
    if (!settings.enabled() || !face || !left || !right || !left_face || !right_face || settings.strength() == 0 ||
        (settings.scope() == "face_neck" && !neck)) {
        return image;
    }

    Image unprotected = features ? invert_mask(*features) : Image(width, height, 1);
    if (!features) std::fill(unprotected.data(), unprotected.data() + unprotected.pixel_count(), 255);
    auto within_face = [&](const Image& mask) { return multiply_masks(multiply_masks(mask, *face), unprotected); };
    const std::optional<double> left_luma = detail::masked_rgb_luminance(image, within_face(*left));
    const std::optional<double> right_luma = detail::masked_rgb_luminance(image, within_face(*right));
    if (!left_luma || !right_luma) return image;
    if (std::abs(*left_luma - *right_luma) <= threshold_of(settings.sensitivity())) return image;

    const double target = (*left_luma + *right_luma) / 2;
    const double left_correction = (target - *left_luma) * settings.strength();
    const double right_correction = (target - *right_luma) * settings.strength();
    std::array<double, 256> left_shift{}, right_shift{};
    for (int a = 0; a < 256; ++a) {
        left_shift[static_cast<std::size_t>(a)] = left_correction * a / 255;
        right_shift[static_cast<std::size_t>(a)] = right_correction * a / 255;
    }
    const Image left_apply = within_face(*left_face);
    const Image right_apply = within_face(*right_face);
    const std::uint8_t* al = left_apply.data();
    const std::uint8_t* ar = right_apply.data();
    return transform_pixels(image, [&](std::size_t i, const std::uint8_t* in, std::uint8_t* out) {
        const double shift = left_shift[al[i]] + right_shift[ar[i]];
        for (int c = 0; c < 3; ++c) out[c] = clamp_byte(in[c] + shift);
    });
}

Image apply_face_balance(const Image& image, const Image* mask, const BalanceSettings& settings, const JsonValue&) {
    require_rgb(image);
    mask = detail::validate_mask(mask, image.width(), image.height());
    if (!settings.enabled() || !mask || settings.strength() == 0 || settings.sensitivity() == 0) return image;

    const int channels = image.channels();
    const std::uint8_t* m = mask->data();
    std::vector<double> selected;
    for (std::size_t i = 0, n = image.pixel_count(); i < n; ++i) {
        if (m[i] >= 3) selected.push_back(luma(image.data() + i * channels));
    }
    if (selected.empty()) return image;
    const double correction = (128 - median_of(selected)) * settings.sensitivity();
    const double strength = settings.strength();
    return transform_pixels(image, [&](std::size_t i, const std::uint8_t* in, std::uint8_t* out) {
        const double w = m[i] / 255.0 * strength;
        for (int c = 0; c < 3; ++c) {
            const double corrected = std::clamp(in[c] + correction, 0.0, 255.0);
            out[c] = clamp_byte(in[c] * (1 - w) + corrected * w);
        }
    });
}

Image apply_base_edit_state(const Image& image, const GlobalAdjustments& global_adjustments,
                            const BalanceSettings& balance_settings, const AnalysisMasks& analysis_masks) {
    require_rgb(image);
    const Image adjusted = apply_global_adjustments(image, global_adjustments);
    if (const auto* masks = std::get_if<BalanceMasks>(&analysis_masks)) {
        return apply_face_balance(adjusted, *masks, balance_settings);
    }
    return apply_face_balance(adjusted, detail::analysis_face_mask(analysis_masks, image.width(), image.height()),
                              balance_settings);
}

namespace detail {

Image region_mask(const std::vector<RegionBox>& regions, int width, int height) {
    Image mask(width, height, 1);
    for (const RegionBox& region : regions) {
        const double x0 = region[0] * width, y0 = region[1] * height;
        const double x1 = region[2] * width, y1 = region[3] * height;
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) continue;
        auto clamp_to = [](double value, int limit) { return static_cast<int>(std::clamp(value, 0.0, 1.0 * limit)); };
        const int left = clamp_to(std::floor(x0), width), top = clamp_to(std::floor(y0), height);
        const int right = clamp_to(std::ceil(x1), width), bottom = clamp_to(std::ceil(y1), height);
        for (int y = top; y < bottom && right > left; ++y) std::fill(mask.pixel(left, y), mask.pixel(right, y), 255);
    }
    return mask;
}

int histogram_quantile(const Histogram& histogram, double q) {
    std::uint64_t total = 0;
    for (std::uint64_t count : histogram) total += count;
    if (total == 0) return 255;
    const double rank = std::floor(static_cast<double>(total - 1) * q);
    const std::uint64_t target = static_cast<std::uint64_t>(std::clamp(rank, 0.0, static_cast<double>(total - 1)));
    std::uint64_t running = 0;
    for (int bin = 0; bin < 256; ++bin) {
        running += histogram[static_cast<std::size_t>(bin)];
        if (running > target) return bin;
    }
    return 255;
}

RobustValue robust_lab_l(const Image& lightness, const Image& mask) {
    Histogram histogram{};
    const std::uint8_t* l = lightness.data();
    const std::uint8_t* m = mask.data();
    for (std::size_t i = 0, n = mask.pixel_count(); i < n; ++i) {
        if (m[i] != 0) ++histogram[l[i]];
    }
    std::uint64_t total = 0;
    for (std::uint64_t count : histogram) total += count;
    if (total == 0) return {};
    const int low = histogram_quantile(histogram, 0.02);
    const int high = histogram_quantile(histogram, 0.98);
    Histogram kept{};
    std::uint64_t kept_total = 0;
    for (int bin = low; bin <= high; ++bin) {
        kept[static_cast<std::size_t>(bin - low)] = histogram[static_cast<std::size_t>(bin)];
        kept_total += histogram[static_cast<std::size_t>(bin)];
    }
    if (kept_total == 0) return {};
    return {low + histogram_quantile(kept, 0.5), kept_total};
}

Image lab_lightness(const Image& image) {
    // sRGB bytes to linear light, weighted by each primary's share of Y (D65).
    static const auto weighted = [] {
        std::array<std::array<float, 256>, 3> tables{};
        const double weights[3] = {0.2126729, 0.7151522, 0.0721750};
        for (int v = 0; v < 256; ++v) {
            const double s = v / 255.0;
            const double linear = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
            for (std::size_t c = 0; c < 3; ++c) tables[c][static_cast<std::size_t>(v)] = float(weights[c] * linear);
        }
        return tables;
    }();
    // Y (0 ... 1 in 65 536 steps) to L* on 0 ... 255.
    static const auto lightness = [] {
        std::vector<std::uint8_t> table(65536);
        constexpr double delta = 6.0 / 29;
        for (std::size_t i = 0; i < table.size(); ++i) {
            const double y = static_cast<double>(i) / 65535;
            const double f = y > delta * delta * delta ? std::cbrt(y) : y / (3 * delta * delta) + 4.0 / 29;
            table[i] = clamp_byte((116 * f - 16) * 255 / 100);
        }
        return table;
    }();
    Image out(image.width(), image.height(), 1);
    const int channels = image.channels();
    const std::uint8_t* in = image.data();
    std::uint8_t* l = out.data();
    parallel_ranges(out.pixel_count(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint8_t* p = in + i * channels;
            const float y = weighted[0][p[0]] + weighted[1][p[1]] + weighted[2][p[2]];
            l[i] = lightness[static_cast<std::size_t>(std::clamp(y, 0.0f, 1.0f) * 65535 + 0.5f)];
        }
    });
    return out;
}

std::optional<double> masked_rgb_luminance(const Image& image, const Image& mask) {
    const int channels = image.channels();
    const std::uint8_t* m = mask.data();
    std::vector<double> values;
    for (std::size_t i = 0, n = mask.pixel_count(); i < n; ++i) {
        if (m[i] > 8) values.push_back(luma(image.data() + i * channels));
    }
    if (values.empty()) return std::nullopt;
    const double low = percentile(values, 0.02);
    const double high = percentile(values, 0.98);
    std::vector<double> kept;
    kept.reserve(values.size());
    std::copy_if(values.begin(), values.end(), std::back_inserter(kept),
                 [&](double v) { return v >= low && v <= high; });
    return median_of(kept.empty() ? values : kept);
}

const Image* validate_mask(const Image* mask, int width, int height) {
    if (!mask) return nullptr;
    if (!is_mask_of_size(*mask, width, height)) throw InvalidValue(BAD_MASK);
    return has_nonzero(*mask) ? mask : nullptr;
}

const Image* mask_from_mapping(const BalanceMasks& masks, const std::string& key, int width, int height) {
    return validate_mask(masks.find(key), width, height);
}

Image blend_mask(const Image& image, const Image& edited, const Image& mask, double strength) {
    require_rgb(image);
    if (!is_mask_of_size(mask, image.width(), image.height())) throw InvalidValue(BAD_MASK);
    if ((edited.channels() != 3 && edited.channels() != 4) || edited.width() != image.width() ||
        edited.height() != image.height()) {
        throw InvalidValue("edited image must match the source");
    }
    const int edited_channels = edited.channels();
    const std::uint8_t* e = edited.data();
    const std::uint8_t* m = mask.data();
    return transform_pixels(image, [&](std::size_t i, const std::uint8_t* in, std::uint8_t* out) {
        const double w = m[i] / 255.0 * strength;
        const std::uint8_t* ep = e + i * edited_channels;
        for (int c = 0; c < 3; ++c) out[c] = clamp_byte(in[c] * (1 - w) + ep[c] * w);
    });
}

const Image* analysis_face_mask(const AnalysisMasks& analysis_masks, int width, int height) {
    std::vector<const Image*> candidates;
    if (const auto* single = std::get_if<Image>(&analysis_masks)) {
        candidates.push_back(single);
    } else if (const auto* list = std::get_if<std::vector<Image>>(&analysis_masks)) {
        for (const Image& mask : *list) candidates.push_back(&mask);
    } else if (const auto* named = std::get_if<BalanceMasks>(&analysis_masks)) {
        const char* const preferred[] = {"face", "face_mask", "mask"};
        for (const char* key : preferred) {
            if (const Image* mask = named->find(key)) candidates.push_back(mask);
        }
        for (const auto& [key, mask] : named->entries()) {
            if (std::find(std::begin(preferred), std::end(preferred), key) == std::end(preferred)) {
                candidates.push_back(&mask);
            }
        }
    }
    for (const Image* mask : candidates) {
        if (is_mask_of_size(*mask, width, height) && has_nonzero(*mask)) return mask;
    }
    return nullptr;
}

}  // namespace detail
}  // namespace fotaro
