#include "color_adjustment/edit_records.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

namespace fotaro {

namespace {

constexpr std::array<std::string_view, 9> HSL_CHANNELS = {"red",  "orange", "yellow", "green",  "aqua",
                                                          "cyan", "blue",   "purple", "magenta"};
constexpr std::array<std::string_view, 6> RGB_CHANNELS = {"r", "red", "g", "green", "b", "blue"};
constexpr std::array<std::string_view, 6> STROKE_TOOLS = {"heal", "clone", "erase", "paint", "smooth", "balance"};
constexpr std::array<std::string_view, 3> STROKE_SCOPES = {"face", "free", "neck"};
constexpr std::array<std::string_view, 2> BALANCE_SCOPES = {"face", "face_neck"};

constexpr std::size_t MAX_HSL_ENTRIES = 32;
constexpr std::size_t MAX_RGB_ENTRIES = 8;
constexpr std::size_t MAX_CURVE_POINTS = 64;
constexpr std::size_t MAX_STROKE_POINTS = 2048;

[[noreturn]] void fail(const std::string& message) { throw InvalidEditState(message); }

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

std::string ascii_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The lower-cased name when value is a string naming one of names without regard
// to case, else nothing.
template <std::size_t N>
std::optional<std::string> channel_name(const JsonValue& value, const std::array<std::string_view, N>& names) {
    if (!value.is_string()) return std::nullopt;
    std::string lowered = ascii_lower(value.get<std::string>());
    if (!is_one_of(lowered, names)) return std::nullopt;
    return lowered;
}

bool keys_among(const JsonValue& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& item : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) return false;
    }
    return true;
}

// A member of an object entry, or null when it is missing.
JsonValue member_or_null(const JsonValue& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? JsonValue() : *found;
}

JsonValue member_or_zero(const JsonValue& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? JsonValue(0.0) : *found;
}

std::vector<HslEntry> normalize_hsl(const JsonValue& raw) {
    if (raw.is_null()) fail("hsl must not be null");
    JsonValue entries = raw;
    if (raw.is_object()) {
        // Mapping form: the key names the channel and wins over a channel inside.
        entries = JsonValue::array();
        for (const auto& item : raw.items()) {
            if (!item.value().is_object()) fail("hsl mapping values must be objects");
            JsonValue entry = item.value();
            entry["channel"] = item.key();
            entries.push_back(std::move(entry));
        }
    }
    if (!entries.is_array()) fail("hsl must be a list");
    if (entries.size() > MAX_HSL_ENTRIES) fail("too many hsl entries");

    std::vector<HslEntry> result;
    for (const JsonValue& entry : entries) {
        JsonValue channel, hue, saturation, lightness;
        if (entry.is_object()) {
            if (!keys_among(entry, {"hue", "channel", "lightness", "saturation"})) {
                fail("unknown hsl field");
            }
            channel = member_or_null(entry, "channel");
            hue = member_or_zero(entry, "hue");
            saturation = member_or_zero(entry, "saturation");
            lightness = member_or_zero(entry, "lightness");
        } else if (entry.is_array() && entry.size() == 4) {
            channel = entry[0];
            hue = entry[1];
            saturation = entry[2];
            lightness = entry[3];
        } else {
            fail("hsl entries must contain channel and three adjustments");
        }
        auto name = channel_name(channel, HSL_CHANNELS);
        if (!name) fail("unknown hsl channel");
        HslEntry normalized{*name, 0, 0, 0};
        normalized.hue = detail::bounded(hue, "hsl.hue", -1, 1);
        normalized.saturation = detail::bounded(saturation, "hsl.saturation", -1, 1);
        normalized.lightness = detail::bounded(lightness, "hsl.lightness", -1, 1);
        result.push_back(std::move(normalized));
    }
    return result;
}

std::vector<RgbEntry> normalize_rgb(const JsonValue& raw) {
    if (raw.is_null()) fail("rgb must not be null");
    JsonValue entries = raw;
    if (raw.is_object()) {
        entries = JsonValue::array();
        for (const auto& item : raw.items()) entries.push_back(JsonValue::array({item.key(), item.value()}));
    }
    if (!entries.is_array()) fail("rgb must be a list");
    if (entries.size() > MAX_RGB_ENTRIES) fail("too many rgb entries");

    std::vector<RgbEntry> result;
    for (const JsonValue& entry : entries) {
        JsonValue channel, amount;
        if (entry.is_object()) {
            if (!keys_among(entry, {"value", "amount", "channel"})) fail("unknown rgb field");
            if (entry.contains("value") && entry.contains("amount")) fail("duplicate rgb value field");
            channel = member_or_null(entry, "channel");
            amount = entry.contains("amount") ? entry["amount"] : member_or_zero(entry, "value");
        } else if (entry.is_array() && entry.size() == 2) {
            channel = entry[0];
            amount = entry[1];
        } else {
            fail("rgb entries must contain channel and value");
        }
        auto name = channel_name(channel, RGB_CHANNELS);
        if (!name) fail("unknown rgb channel");
        result.push_back(RgbEntry{*name, detail::bounded(amount, "rgb.value", -1, 1)});
    }
    return result;
}

std::vector<CurvePoint> normalize_curve(const JsonValue& raw) {
    if (raw.is_null()) fail("curve must not be null");
    JsonValue points = raw;
    if (raw.is_object()) {
        if (raw.size() != 1 || !raw.contains("points")) fail("unknown curve field");
        points = raw["points"];
    }
    if (!points.is_array()) fail("curve must be a list");
    if (points.size() > MAX_CURVE_POINTS) fail("too many curve points");

    std::vector<CurvePoint> result;
    for (std::size_t index = 0; index < points.size(); ++index) {
        const JsonValue& point = points[index];
        const std::string name = "curve[" + std::to_string(index) + "]";
        JsonValue x, y;
        if (point.is_object()) {
            if (!keys_among(point, {"x", "y"})) fail("unknown curve point field");
            x = member_or_null(point, "x");
            y = member_or_null(point, "y");
        } else if (point.is_array() && point.size() == 2) {
            x = point[0];
            y = point[1];
        } else {
            fail(name + " must be a point");
        }
        const double px = detail::bounded(x, name + ".x", 0, 1);
        const double py = detail::bounded(y, name + ".y", 0, 1);
        result.push_back(CurvePoint{px, py});
    }
    return result;
}

bool is_hex_colour(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

JsonValue point_json(const NormalizedPoint& point) { return JsonValue::array({point.x, point.y}); }

}  // namespace

namespace detail {

double finite_number(const JsonValue& value, const std::string& name) {
    // is_number() is false for booleans: true and false are never numbers.
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        fail(name + " must be a finite number");
    }
    return value.get<double>();
}

double bounded(const JsonValue& value, const std::string& name, double lower, double upper) {
    const double number = finite_number(value, name);
    if (number < lower || number > upper) fail(name + " is out of range");
    return number;
}

NormalizedPoint normalized_point(const JsonValue& value, const std::string& name) {
    if (!value.is_array() || value.size() != 2) fail(name + " must be a coordinate pair");
    const double x = bounded(value[0], name + ".x", 0, 1);
    const double y = bounded(value[1], name + ".y", 0, 1);
    return NormalizedPoint{x, y};
}

}  // namespace detail

int RgbEntry::channel_index() const {
    if (channel == "r" || channel == "red") return 0;
    if (channel == "g" || channel == "green") return 1;
    return 2;
}

GlobalAdjustments::GlobalAdjustments() = default;

GlobalAdjustments::GlobalAdjustments(const Fields& fields) {
    using detail::bounded;
    contrast_ = bounded(fields.contrast, "contrast", -1, 1);
    highlights_ = bounded(fields.highlights, "highlights", -1, 1);
    shadows_ = bounded(fields.shadows, "shadows", -1, 1);
    whites_ = bounded(fields.whites, "whites", -1, 1);
    blacks_ = bounded(fields.blacks, "blacks", -1, 1);
    temperature_ = bounded(fields.temperature, "temperature", -1, 1);
    tint_ = bounded(fields.tint, "tint", -1, 1);
    vibrance_ = bounded(fields.vibrance, "vibrance", -1, 1);
    saturation_ = bounded(fields.saturation, "saturation", -1, 1);
    exposure_ = bounded(fields.exposure, "exposure", -2, 2);
    hsl_ = normalize_hsl(fields.hsl);
    rgb_ = normalize_rgb(fields.rgb);
    curve_ = normalize_curve(fields.curve);
}

bool GlobalAdjustments::is_noop() const {
    const std::array<double, 10> sliders = {exposure_, contrast_,    highlights_, shadows_,  whites_,
                                            blacks_,   temperature_, tint_,       vibrance_, saturation_};
    const bool sliders_off = std::all_of(sliders.begin(), sliders.end(), [](double v) { return v == 0; });
    return sliders_off && hsl_.empty() && rgb_.empty() && curve_.empty();
}

GlobalAdjustments::Fields GlobalAdjustments::fields() const {
    Fields fields;
    fields.exposure = exposure_;
    fields.contrast = contrast_;
    fields.highlights = highlights_;
    fields.shadows = shadows_;
    fields.whites = whites_;
    fields.blacks = blacks_;
    fields.temperature = temperature_;
    fields.tint = tint_;
    fields.vibrance = vibrance_;
    fields.saturation = saturation_;
    for (const HslEntry& entry : hsl_) {
        fields.hsl.push_back({{"channel", entry.channel},
                              {"hue", entry.hue},
                              {"saturation", entry.saturation},
                              {"lightness", entry.lightness}});
    }
    for (const RgbEntry& entry : rgb_) {
        fields.rgb.push_back({{"channel", entry.channel}, {"value", entry.amount}});
    }
    for (const CurvePoint& point : curve_) fields.curve.push_back({{"x", point.x}, {"y", point.y}});
    return fields;
}

JsonValue GlobalAdjustments::to_json() const {
    const Fields f = fields();
    return JsonValue{{"exposure", f.exposure},
                     {"contrast", f.contrast},
                     {"highlights", f.highlights},
                     {"shadows", f.shadows},
                     {"whites", f.whites},
                     {"blacks", f.blacks},
                     {"temperature", f.temperature},
                     {"tint", f.tint},
                     {"vibrance", f.vibrance},
                     {"saturation", f.saturation},
                     {"hsl", f.hsl},
                     {"rgb", f.rgb},
                     {"curve", f.curve}};
}

BalanceSettings::BalanceSettings() = default;

BalanceSettings::BalanceSettings(const Fields& fields) {
    if (!fields.enabled.is_boolean()) fail("enabled must be boolean");
    enabled_ = fields.enabled.get<bool>();
    sensitivity_ = detail::bounded(fields.sensitivity, "sensitivity", 0, 1);
    strength_ = detail::bounded(fields.strength, "strength", 0, 1);
    if (!fields.scope.is_string() || !is_one_of(fields.scope.get<std::string>(), BALANCE_SCOPES)) {
        fail("unsupported balance scope");
    }
    scope_ = fields.scope.get<std::string>();
}

BalanceSettings::Fields BalanceSettings::fields() const { return Fields{enabled_, sensitivity_, strength_, scope_}; }

BrushStroke::BrushStroke(const Fields& fields) {
    if (!fields.tool.is_string() || !is_one_of(fields.tool.get<std::string>(), STROKE_TOOLS)) {
        fail("unknown stroke tool");
    }
    tool_ = fields.tool.get<std::string>();

    const JsonValue& points = fields.points;
    if (!points.is_array() || points.empty()) fail("points must not be empty");
    if (points.size() > MAX_STROKE_POINTS) fail("笔画点数过多：每笔最多 2048 个点");
    for (std::size_t index = 0; index < points.size(); ++index) {
        points_.push_back(detail::normalized_point(points[index], "points[" + std::to_string(index) + "]"));
    }

    size_ = detail::bounded(fields.size, "size", 0.01, 512);
    feather_ = detail::bounded(fields.feather, "feather", 0, 1);
    strength_ = detail::bounded(fields.strength, "strength", 0, 1);
    texture_preserve_ = detail::bounded(fields.texture_preserve, "texture_preserve", 0, 1);

    if (!fields.scope.is_string() || !is_one_of(fields.scope.get<std::string>(), STROKE_SCOPES)) {
        fail("unsupported stroke scope");
    }
    scope_ = fields.scope.get<std::string>();

    if (!fields.color.is_null()) {
        if (!fields.color.is_string() || !is_hex_colour(fields.color.get<std::string>())) {
            fail("color must be a #RRGGBB value");
        }
        color_ = ascii_lower(fields.color.get<std::string>());
    }

    if (!fields.source_point.is_null()) {
        source_point_ = detail::normalized_point(fields.source_point, "source_point");
    } else if (tool_ == "clone") {
        fail("clone strokes require source_point");
    }
}

BrushStroke::Fields BrushStroke::fields() const {
    Fields fields;
    fields.tool = tool_;
    fields.points = JsonValue::array();
    for (const NormalizedPoint& point : points_) fields.points.push_back(point_json(point));
    fields.size = size_;
    fields.feather = feather_;
    fields.strength = strength_;
    fields.texture_preserve = texture_preserve_;
    if (source_point_) fields.source_point = point_json(*source_point_);
    fields.scope = scope_;
    if (color_) fields.color = *color_;
    return fields;
}

}  // namespace fotaro
