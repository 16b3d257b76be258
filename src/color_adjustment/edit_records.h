#pragma once
// The validated, immutable records of the colour editor's edit state:
// GlobalAdjustments (read by the renderer), BalanceSettings (face balance) and
// BrushStroke (retouch plug-in).
//
// Each record is built from a Fields value whose members are raw JSON values,
// exactly as the editor page sent them, so that every type and range check runs
// inside the constructor in a fixed order. A record that passed construction is
// valid and never changes; to change one field, take fields(), change it and
// construct a new record (validation runs again).
#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fotaro {

// Edit-state documents keep their key order: hsl mappings apply in that order.
using JsonValue = nlohmann::ordered_json;

// Every refusal of edit-state input; the message goes to the editor page as is.
class InvalidEditState : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// Normalised image coordinates: fractions of width and height, origin top-left.
struct NormalizedPoint {
    double x = 0;
    double y = 0;
    bool operator==(const NormalizedPoint&) const = default;
};

// One per-colour-band shift; channel is one of the nine band names, lower case.
struct HslEntry {
    std::string channel;
    double hue = 0;
    double saturation = 0;
    double lightness = 0;
    bool operator==(const HslEntry&) const = default;
};

// One per-channel offset; channel is r, red, g, green, b or blue, lower case.
struct RgbEntry {
    std::string channel;
    double amount = 0;
    // 0 for red, 1 for green, 2 for blue.
    int channel_index() const;
    bool operator==(const RgbEntry&) const = default;
};

struct CurvePoint {
    double x = 0;
    double y = 0;
    bool operator==(const CurvePoint&) const = default;
};

class GlobalAdjustments {
public:
    struct Fields {
        JsonValue exposure = 0.0;
        JsonValue contrast = 0.0;
        JsonValue highlights = 0.0;
        JsonValue shadows = 0.0;
        JsonValue whites = 0.0;
        JsonValue blacks = 0.0;
        JsonValue temperature = 0.0;
        JsonValue tint = 0.0;
        JsonValue vibrance = 0.0;
        JsonValue saturation = 0.0;
        // Any of the accepted written forms; normalised on construction.
        JsonValue hsl = JsonValue::array();
        JsonValue rgb = JsonValue::array();
        JsonValue curve = JsonValue::array();
    };

    GlobalAdjustments();  // every adjustment off
    explicit GlobalAdjustments(const Fields& fields);

    double exposure() const { return exposure_; }
    double contrast() const { return contrast_; }
    double highlights() const { return highlights_; }
    double shadows() const { return shadows_; }
    double whites() const { return whites_; }
    double blacks() const { return blacks_; }
    double temperature() const { return temperature_; }
    double tint() const { return tint_; }
    double vibrance() const { return vibrance_; }
    double saturation() const { return saturation_; }
    const std::vector<HslEntry>& hsl() const { return hsl_; }
    const std::vector<RgbEntry>& rgb() const { return rgb_; }
    // In the order given; sorting happens when the curve is rendered.
    const std::vector<CurvePoint>& curve() const { return curve_; }

    // True when rendering would only copy the image: all ten sliders are 0 and
    // the three lists are empty (any list entry counts, even a neutral one).
    bool is_noop() const;

    // The normalised values, in a form the constructor accepts again.
    Fields fields() const;
    // The fields as one JSON object keyed by the field names.
    JsonValue to_json() const;

    bool operator==(const GlobalAdjustments&) const = default;

private:
    double exposure_ = 0, contrast_ = 0, highlights_ = 0, shadows_ = 0, whites_ = 0, blacks_ = 0;
    double temperature_ = 0, tint_ = 0, vibrance_ = 0, saturation_ = 0;
    std::vector<HslEntry> hsl_;
    std::vector<RgbEntry> rgb_;
    std::vector<CurvePoint> curve_;
};

class BalanceSettings {
public:
    struct Fields {
        JsonValue enabled = false;
        JsonValue sensitivity = 0.5;
        JsonValue strength = 0.35;
        JsonValue scope = "face";
    };

    BalanceSettings();
    explicit BalanceSettings(const Fields& fields);

    bool enabled() const { return enabled_; }
    double sensitivity() const { return sensitivity_; }
    double strength() const { return strength_; }
    // "face" or "face_neck".
    const std::string& scope() const { return scope_; }

    Fields fields() const;
    bool operator==(const BalanceSettings&) const = default;

private:
    bool enabled_ = false;
    double sensitivity_ = 0.5;
    double strength_ = 0.35;
    std::string scope_ = "face";
};

class BrushStroke {
public:
    // tool, points, size, feather and strength are required (null fails their
    // checks); source_point and color are absent when null.
    struct Fields {
        JsonValue tool;
        JsonValue points;
        JsonValue size;
        JsonValue feather;
        JsonValue strength;
        JsonValue texture_preserve = 0.7;
        JsonValue source_point;
        JsonValue scope = "free";
        JsonValue color;
    };

    explicit BrushStroke(const Fields& fields);

    // heal, clone, erase, paint, smooth or balance.
    const std::string& tool() const { return tool_; }
    const std::vector<NormalizedPoint>& points() const { return points_; }
    // In pixels of the full-size source image.
    double size() const { return size_; }
    double feather() const { return feather_; }
    double strength() const { return strength_; }
    double texture_preserve() const { return texture_preserve_; }
    const std::optional<NormalizedPoint>& source_point() const { return source_point_; }
    // face, free or neck.
    const std::string& scope() const { return scope_; }
    // "#rrggbb" in lower case.
    const std::optional<std::string>& color() const { return color_; }

    Fields fields() const;
    bool operator==(const BrushStroke&) const = default;

private:
    std::string tool_;
    std::vector<NormalizedPoint> points_;
    double size_ = 0, feather_ = 0, strength_ = 0, texture_preserve_ = 0;
    std::optional<NormalizedPoint> source_point_;
    std::string scope_;
    std::optional<std::string> color_;
};

namespace detail {

// The value checks all three records share. Booleans are not numbers.
double finite_number(const JsonValue& value, const std::string& name);
double bounded(const JsonValue& value, const std::string& name, double lower, double upper);
// An array of exactly two numbers, each in 0 ... 1 (named name.x and name.y).
NormalizedPoint normalized_point(const JsonValue& value, const std::string& name);

}  // namespace detail

}  // namespace fotaro
