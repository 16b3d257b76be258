#include "color_adjustment/face_balance.h"

#include "color_adjustment/adjustment_renderer.h"
#include "color_adjustment/mask_ops.h"
#include "color_adjustment/pixel_ops.h"
#include "core/errors.h"
#include "core/image_check.h"  // MAX_IMAGE_PIXELS
#include "core/parallel_ranges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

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

// Rec. 709 luma times 10 000: an exact integer, so luma values are ordered and
// selected as integers.
constexpr double LUMA_SCALE = 10000;
std::uint32_t luma_key(const std::uint8_t* rgb) { return 2126u * rgb[0] + 7152u * rgb[1] + 722u * rgb[2]; }

// a * b / 255 rounded down, as multiply_masks computes it, for a, b in 0 ... 255.
inline std::uint32_t times_over_255(std::uint32_t a, std::uint32_t b) { return (a * b * 0x8081u) >> 23; }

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

// How wide the correction's change from one side to the other is, and how
// softly protected features and the neck band fade in, as fractions of the
// face's width: narrow enough steps are seams a viewer sees.
constexpr double MIDLINE_TRANSITION_OF_FACE_WIDTH = 0.3;
constexpr double FEATHER_OF_FACE_WIDTH = 0.03;
// The share of the gap the darker side is lifted by (the lit side is darkened
// by the rest): lifting shadows looks natural, darkening the lit side dulls it.
constexpr double DARK_SIDE_SHARE = 0.65;

// The width in pixels of the columns where the mask is at least half on.
double mask_width(const Image& mask) {
    int first = mask.width(), last = -1;
    for (int y = 0; y < mask.height(); ++y) {
        const std::uint8_t* row = mask.pixel(0, y);
        for (int x = 0; x < first; ++x) {
            if (row[x] >= 128) {
                first = x;
                break;
            }
        }
        for (int x = mask.width() - 1; x > last; --x) {
            if (row[x] >= 128) {
                last = x;
                break;
            }
        }
    }
    return last >= first ? last - first + 1 : 0;
}

// The face split into its image-left and image-right parts along the line
// from (top_x, 0) to (bottom_x, height): the share of each side changes as a
// smoothstep over `transition` pixels across the line, and the two add up to
// the face.
std::pair<Image, Image> split_along_line(const Image& face, double top_x, double bottom_x, double transition) {
    const int width = face.width(), height = face.height();
    Image left(width, height, 1), right(width, height, 1);
    parallel_ranges(static_cast<std::size_t>(height), 64, [&](std::size_t begin, std::size_t end) {
        for (int y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
            const double line = top_x + (bottom_x - top_x) * y / height;
            const std::uint8_t* f = face.pixel(0, y);
            std::uint8_t* l = left.pixel(0, y);
            std::uint8_t* r = right.pixel(0, y);
            for (int x = 0; x < width; ++x) {
                if (f[x] == 0) continue;
                const double t = std::clamp((x + 0.5 - line) / transition + 0.5, 0.0, 1.0);
                const double share = t * t * (3 - 2 * t);
                r[x] = static_cast<std::uint8_t>(std::lround(f[x] * share));
                l[x] = static_cast<std::uint8_t>(f[x] - r[x]);
            }
        }
    });
    return {std::move(left), std::move(right)};
}

// The features softened by a blur and doubled, so that each keeps its full
// protection up to its outline and fades out over about `feather` pixels beyond.
Image feathered_features(const Image& features, double feather) {
    Image soft = gaussian_blur_mask(features, feather);
    for (std::uint8_t& value : std::span(soft.data(), soft.pixel_count())) {
        value = static_cast<std::uint8_t>(std::min(255, 2 * value));
    }
    return soft;
}

// The median of values (the mean of the two middle ones for an even count);
// reorders values, which must not be empty.
template <typename Value>
double median_of(std::vector<Value>& values) {
    const std::size_t n = values.size();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (n % 2 == 1) return static_cast<double>(*middle);
    return (static_cast<double>(*std::max_element(values.begin(), middle)) + static_cast<double>(*middle)) / 2;
}

// The q-th quantile with linear interpolation between ordered samples;
// reorders values, which must not be empty.
template <typename Value>
double percentile(std::vector<Value>& values, double q) {
    const double position = (static_cast<double>(values.size()) - 1) * q;
    const std::size_t below = static_cast<std::size_t>(std::floor(position));
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(below);
    std::nth_element(values.begin(), at, values.end());
    const double low = static_cast<double>(*at);
    if (below + 1 >= values.size()) return low;
    const double high = static_cast<double>(*std::min_element(at + 1, values.end()));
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

// Calls visit(i) for each i in [begin, end) where mask[i] is not 0, skipping
// runs of zeros eight bytes at a time.
template <typename Visit>
void for_each_nonzero(const std::uint8_t* mask, std::size_t begin, std::size_t end, Visit visit) {
    std::size_t i = begin;
    while (i < end) {
        if (i + 8 <= end) {
            std::uint64_t word;
            std::memcpy(&word, mask + i, 8);
            if (word == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t stop = std::min(end, i + 8);
        for (; i < stop; ++i) {
            if (mask[i] != 0) visit(i);
        }
    }
}

// Median luma of the keys within their 2nd ... 98th percentiles (all of them
// if none remain); none for no keys. Reorders keys.
std::optional<double> robust_luma(std::vector<std::uint32_t>& keys) {
    if (keys.empty()) return std::nullopt;
    const double low = percentile(keys, 0.02);
    const double high = percentile(keys, 0.98);
    std::vector<std::uint32_t> kept;
    kept.reserve(keys.size());
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(kept),
                 [&](std::uint32_t v) { return v >= low && v <= high; });
    return median_of(kept.empty() ? keys : kept) / LUMA_SCALE;
}

// sRGB to 8-bit CIE L* through two tables: bytes to their share of Y (D65) in
// linear light, and Y in 65 536 steps to L* on 0 ... 255.
class LightnessTables {
public:
    static const LightnessTables& get() {
        static const LightnessTables tables;
        return tables;
    }
    std::uint8_t lightness(const std::uint8_t* rgb) const {
        const float y = weighted_[0][rgb[0]] + weighted_[1][rgb[1]] + weighted_[2][rgb[2]];
        return lightness_[static_cast<std::size_t>(std::clamp(y, 0.0f, 1.0f) * 65535 + 0.5f)];
    }

private:
    LightnessTables() : lightness_(65536) {
        const double weights[3] = {0.2126729, 0.7151522, 0.0721750};
        for (int v = 0; v < 256; ++v) {
            const double s = v / 255.0;
            const double linear = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
            for (std::size_t c = 0; c < 3; ++c) weighted_[c][static_cast<std::size_t>(v)] = float(weights[c] * linear);
        }
        constexpr double delta = 6.0 / 29;
        for (std::size_t i = 0; i < lightness_.size(); ++i) {
            const double y = static_cast<double>(i) / 65535;
            const double f = y > delta * delta * delta ? std::cbrt(y) : y / (3 * delta * delta) + 4.0 / 29;
            lightness_[i] = clamp_byte((116 * f - 16) * 255 / 100);
        }
    }
    std::array<std::array<float, 256>, 3> weighted_{};
    std::vector<std::uint8_t> lightness_;
};

// The pixel rectangles (left, top, right, bottom; right and bottom exclusive)
// of the regions on a width x height image; skipped and empty regions left out.
std::vector<std::array<int, 4>> region_rectangles(const std::vector<RegionBox>& regions, int width, int height) {
    std::vector<std::array<int, 4>> rectangles;
    for (const RegionBox& region : regions) {
        const double x0 = region[0] * width, y0 = region[1] * height;
        const double x1 = region[2] * width, y1 = region[3] * height;
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) continue;
        auto clamp_to = [](double value, int limit) { return static_cast<int>(std::clamp(value, 0.0, 1.0 * limit)); };
        const int left = clamp_to(std::floor(x0), width), top = clamp_to(std::floor(y0), height);
        const int right = clamp_to(std::ceil(x1), width), bottom = clamp_to(std::ceil(y1), height);
        if (right > left && bottom > top) rectangles.push_back({left, top, right, bottom});
    }
    return rectangles;
}

// The L* histogram of the pixels inside the regions where the face mask is
// above 8 and the protected mask is 0. Only the regions' bounding box is read.
detail::Histogram sample_histogram(const Image& image, const std::vector<RegionBox>& regions, const Image& face,
                                   const Image& features) {
    detail::Histogram histogram{};
    const int width = image.width(), height = image.height();
    const auto rectangles = region_rectangles(regions, width, height);
    if (rectangles.empty()) return histogram;
    int left = width, top = height, right = 0, bottom = 0;
    for (const auto& r : rectangles) {
        left = std::min(left, r[0]), top = std::min(top, r[1]);
        right = std::max(right, r[2]), bottom = std::max(bottom, r[3]);
    }
    // Which pixels of the box some region covers (regions may overlap).
    const int box_w = right - left;
    std::vector<std::uint8_t> covered(static_cast<std::size_t>(box_w) * (bottom - top));
    for (const auto& r : rectangles) {
        for (int y = r[1]; y < r[3]; ++y) {
            std::uint8_t* row = covered.data() + static_cast<std::size_t>(y - top) * box_w;
            std::fill(row + (r[0] - left), row + (r[2] - left), 1);
        }
    }
    const LightnessTables& tables = LightnessTables::get();
    const int channels = image.channels();
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t* cover = covered.data() + static_cast<std::size_t>(y - top) * box_w;
        const std::uint8_t* f = face.pixel(left, y);
        const std::uint8_t* p = features.pixel(left, y);
        const std::uint8_t* rgb = image.pixel(left, y);
        for (int x = 0; x < box_w; ++x) {
            if (cover[x] != 0 && f[x] > 8 && p[x] == 0) ++histogram[tables.lightness(rgb + x * channels)];
        }
    }
    return histogram;
}

// The robust value of an L* histogram (see robust_lab_l).
detail::RobustValue robust_of(const detail::Histogram& histogram) {
    std::uint64_t total = 0;
    for (std::uint64_t count : histogram) total += count;
    if (total == 0) return {};
    const int low = detail::histogram_quantile(histogram, 0.02);
    const int high = detail::histogram_quantile(histogram, 0.98);
    detail::Histogram kept{};
    std::uint64_t kept_total = 0;
    for (int bin = low; bin <= high; ++bin) {
        kept[static_cast<std::size_t>(bin - low)] = histogram[static_cast<std::size_t>(bin)];
        kept_total += histogram[static_cast<std::size_t>(bin)];
    }
    if (kept_total == 0) return {};
    return {low + detail::histogram_quantile(kept, 0.5), kept_total};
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
    const double face_width = std::max(8.0, mask_width(*analysis.face_mask));
    const double feather = std::max(1.0, FEATHER_OF_FACE_WIDTH * face_width);

    BalanceMasks masks;
    std::optional<Image> neck;
    if (neck_mask) neck = gaussian_blur_mask(*neck_mask, feather);
    Image face = neck ? lighter_masks(*analysis.face_mask, *neck) : *analysis.face_mask;
    Image left = detail::region_mask(analysis.left_regions, width, height);
    Image right = detail::region_mask(analysis.right_regions, width, height);
    if (neck) {
        left = lighter_masks(left, multiply_masks(*neck_mask, left_half));
        right = lighter_masks(right, multiply_masks(*neck_mask, right_half));
    }
    auto [left_face, right_face] =
        split_along_line(face, top_x, bottom_x, std::max(1.0, MIDLINE_TRANSITION_OF_FACE_WIDTH * face_width));
    masks.set("face", std::move(face));
    masks.set("left", std::move(left));
    masks.set("right", std::move(right));
    masks.set("left_face", std::move(left_face));
    masks.set("right_face", std::move(right_face));
    masks.set("protected", feathered_features(*analysis.protected_mask, feather));
    if (neck) masks.set("neck", std::move(*neck));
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
        auto side = [&](const std::vector<RegionBox>& regions) {
            return robust_of(sample_histogram(image, regions, *analysis.face_mask, *analysis.protected_mask));
        };
        const detail::RobustValue left = side(analysis.left_regions);
        const detail::RobustValue right = side(analysis.right_regions);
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

    // multiply(multiply(mask, face), unprotected) at pixel i, computed where it
    // is needed rather than as whole masks.
    const std::uint8_t* f = face->data();
    const std::uint8_t* p = features ? features->data() : nullptr;
    auto within_face = [&](const std::uint8_t* m, std::size_t i) {
        return times_over_255(times_over_255(m[i], f[i]), p ? 255u - p[i] : 255u);
    };
    const int channels = image.channels();
    auto sample_luma = [&](const Image& sample) {
        std::vector<std::uint32_t> keys;
        const std::uint8_t* s = sample.data();
        for_each_nonzero(s, 0, sample.pixel_count(), [&](std::size_t i) {
            if (within_face(s, i) > 8) keys.push_back(luma_key(image.data() + i * channels));
        });
        return robust_luma(keys);
    };
    const std::optional<double> left_luma = sample_luma(*left);
    const std::optional<double> right_luma = sample_luma(*right);
    if (!left_luma || !right_luma) return image;
    if (std::abs(*left_luma - *right_luma) <= threshold_of(settings.sensitivity())) return image;

    const double dark = std::min(*left_luma, *right_luma), lit = std::max(*left_luma, *right_luma);
    const double target = dark + DARK_SIDE_SHARE * (lit - dark);
    const double left_correction = (target - *left_luma) * settings.strength();
    const double right_correction = (target - *right_luma) * settings.strength();
    std::array<double, 256> left_shift{}, right_shift{};
    for (int a = 0; a < 256; ++a) {
        left_shift[static_cast<std::size_t>(a)] = left_correction * a / 255;
        right_shift[static_cast<std::size_t>(a)] = right_correction * a / 255;
    }
    // Only pixels inside the face change.
    const std::uint8_t* lf = left_face->data();
    const std::uint8_t* rf = right_face->data();
    Image out = image;
    std::uint8_t* dst = out.data();
    parallel_ranges(image.pixel_count(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        for_each_nonzero(f, begin, end, [&](std::size_t i) {
            const std::uint32_t al = within_face(lf, i), ar = within_face(rf, i);
            if ((al | ar) == 0) return;
            const double shift = left_shift[al] + right_shift[ar];
            std::uint8_t* pixel = dst + i * channels;
            for (int c = 0; c < 3; ++c) pixel[c] = clamp_byte(pixel[c] + shift);
        });
    });
    return out;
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
    for (const auto& [left, top, right, bottom] : region_rectangles(regions, width, height)) {
        for (int y = top; y < bottom; ++y) std::fill(mask.pixel(left, y), mask.pixel(right, y), 255);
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
    return robust_of(histogram);
}

Image lab_lightness(const Image& image) {
    const LightnessTables& tables = LightnessTables::get();
    Image out(image.width(), image.height(), 1);
    const int channels = image.channels();
    const std::uint8_t* in = image.data();
    std::uint8_t* l = out.data();
    parallel_ranges(out.pixel_count(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) l[i] = tables.lightness(in + i * channels);
    });
    return out;
}

std::optional<double> masked_rgb_luminance(const Image& image, const Image& mask) {
    const int channels = image.channels();
    const std::uint8_t* m = mask.data();
    std::vector<std::uint32_t> keys;
    for_each_nonzero(m, 0, mask.pixel_count(), [&](std::size_t i) {
        if (m[i] > 8) keys.push_back(luma_key(image.data() + i * channels));
    });
    return robust_luma(keys);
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
