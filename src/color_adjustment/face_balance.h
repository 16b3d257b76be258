#pragma once
// Left/right face balance: masks split along the face midline, robust cheek
// lightness metrics, and the correction that evens the two sides out, plus the
// service's own render (global adjustments, then face balance).
//
// Masks are 8-bit single-channel images of the image's size. Images are 8-bit
// RGB or RGBA; every result keeps the input's channels and its alpha byte for
// byte. Sensitivity only moves the trigger threshold, 10 - 6 * sensitivity
// lightness levels on 0 ... 255; strength is the fraction of the gap to the
// mean of both sides that is closed.
#include "color_adjustment/edit_records.h"
#include "color_adjustment/face_analysis.h"
#include "color_adjustment/image.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fotaro {

// Masks by name, in the order they were set.
class BalanceMasks {
public:
    // Replaces a mask of the same name in place.
    void set(const std::string& name, Image mask);
    // Null when there is no mask of that name.
    const Image* find(const std::string& name) const;
    const std::vector<std::pair<std::string, Image>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, Image>> entries_;
};

// face, left, right, left_face, right_face, protected, and neck when a neck mask
// with a non-zero pixel was given. image_size is [width, height]. Throws
// InvalidValue with the first failed check's message.
BalanceMasks build_face_balance_masks(const FaceAnalysis& analysis, const JsonValue& image_size,
                                      const Image* neck_mask = nullptr);

// {"status", "message", "backend", "degraded", ...}: robust L* of both cheeks and
// the recommendation at this sensitivity. Never throws: problems give status
// "unavailable" with the reason in message.
JsonValue calculate_balance_metrics(const Image& image, const FaceAnalysis& analysis, const JsonValue& sensitivity);

// Paired mode: moves both sides toward their mean when their luma differs by
// more than the threshold. backend is accepted and ignored.
Image apply_face_balance(const Image& image, const BalanceMasks& masks, const BalanceSettings& settings,
                         const JsonValue& backend = nullptr);
// Single-mask mode: pulls the masked area's median luma toward 128 by the
// fraction sensitivity, mixed in by strength. mask may be null.
Image apply_face_balance(const Image& image, const Image* mask, const BalanceSettings& settings,
                         const JsonValue& backend = nullptr);

// What a render gets as analysis masks: none, one mask, a list of masks, or
// the balance masks (paired mode).
using AnalysisMasks = std::variant<std::monostate, Image, std::vector<Image>, BalanceMasks>;

// The global adjustments, then the face balance measured on the adjusted image.
Image apply_base_edit_state(const Image& image, const GlobalAdjustments& global_adjustments,
                            const BalanceSettings& balance_settings, const AnalysisMasks& analysis_masks);

namespace detail {

using Histogram = std::array<std::uint64_t, 256>;

struct RobustValue {
    std::optional<double> value;
    std::uint64_t count = 0;
};

// 255 inside each region (left, top, right, bottom as fractions) on a black
// width x height mask; regions with a value that is not finite are skipped.
Image region_mask(const std::vector<RegionBox>& regions, int width, int height);
// The first bin at which the running count exceeds floor((n - 1) * q).
int histogram_quantile(const Histogram& histogram, double q);
// Median of the 2nd ... 98th percentile bins of the L histogram where the mask
// is not 0.
RobustValue robust_lab_l(const Image& lightness, const Image& mask);
// The 8-bit CIE L* (0 ... 100 mapped onto 0 ... 255) of each pixel, D65.
Image lab_lightness(const Image& image);
// Median Rec. 709 luma of the pixels whose mask value is above 8, within their
// 2nd ... 98th percentiles; none when no pixel qualifies.
std::optional<double> masked_rgb_luminance(const Image& image, const Image& mask);
// Null for no mask or an all-zero one; throws InvalidValue for anything but an
// 8-bit mask of width x height.
const Image* validate_mask(const Image* mask, int width, int height);
const Image* mask_from_mapping(const BalanceMasks& masks, const std::string& key, int width, int height);
// source * (1 - w) + edited * w with w = mask / 255 * strength; alpha from source.
Image blend_mask(const Image& image, const Image& edited, const Image& mask, double strength);
// The first non-empty 8-bit mask of the size among the candidates; null if none.
const Image* analysis_face_mask(const AnalysisMasks& analysis_masks, int width, int height);

}  // namespace detail
}  // namespace fotaro
