#include "color_adjustment/edit_state.h"

#include "core/json_input.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace fotaro {

namespace {

[[noreturn]] void fail(const std::string& message) { throw InvalidEditState(message); }

template <std::size_t N>
bool keys_among(const JsonValue& object, const std::array<std::string_view, N>& allowed) {
    for (const auto& item : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 4> TOP_LEVEL_KEYS = {"globalAdjustments", "balanceSettings", "strokes",
                                                            "neckMask"};
constexpr std::array<std::string_view, 13> GLOBAL_ADJUSTMENT_KEYS = {
    "exposure", "contrast", "highlights", "shadows", "whites", "blacks", "temperature",
    "tint",     "vibrance", "saturation", "hsl",     "rgb",    "curve"};
constexpr std::array<std::string_view, 4> BALANCE_KEYS = {"scope", "enabled", "strength", "sensitivity"};
constexpr std::array<std::string_view, 11> STROKE_KEYS = {
    "size",     "tool",        "color",        "scope",           "points",          "feather",
    "strength", "sourcePoint", "source_point", "texturePreserve", "texture_preserve"};
constexpr std::array<std::string_view, 5> REQUIRED_STROKE_KEYS = {"tool", "points", "size", "feather", "strength"};
constexpr std::array<std::string_view, 5> NON_NULL_STROKE_KEYS = {"sourcePoint", "source_point", "texturePreserve",
                                                                  "texture_preserve", "color"};

const JsonValue& part_or(const JsonValue& document, const char* key, const JsonValue& fallback) {
    auto found = document.find(key);
    return found == document.end() ? fallback : *found;
}

// Copies the members that are present over the record's defaults.
template <typename Fields>
void take(const JsonValue& object, const char* key, JsonValue Fields::*member, Fields& fields) {
    auto found = object.find(key);
    if (found != object.end()) fields.*member = *found;
}

GlobalAdjustments build_global_adjustments(const JsonValue& object) {
    using F = GlobalAdjustments::Fields;
    F fields;
    take(object, "exposure", &F::exposure, fields);
    take(object, "contrast", &F::contrast, fields);
    take(object, "highlights", &F::highlights, fields);
    take(object, "shadows", &F::shadows, fields);
    take(object, "whites", &F::whites, fields);
    take(object, "blacks", &F::blacks, fields);
    take(object, "temperature", &F::temperature, fields);
    take(object, "tint", &F::tint, fields);
    take(object, "vibrance", &F::vibrance, fields);
    take(object, "saturation", &F::saturation, fields);
    take(object, "hsl", &F::hsl, fields);
    take(object, "rgb", &F::rgb, fields);
    take(object, "curve", &F::curve, fields);
    return GlobalAdjustments(fields);
}

BalanceSettings build_balance_settings(const JsonValue& object) {
    using F = BalanceSettings::Fields;
    F fields;
    take(object, "enabled", &F::enabled, fields);
    take(object, "sensitivity", &F::sensitivity, fields);
    take(object, "strength", &F::strength, fields);
    take(object, "scope", &F::scope, fields);
    return BalanceSettings(fields);
}

std::vector<BrushStroke> parse_strokes(const JsonValue& items) {
    std::vector<BrushStroke> strokes;
    strokes.reserve(items.size());
    for (const JsonValue& item : items) strokes.push_back(detail::parse_stroke_payload(item));
    return strokes;
}

}  // namespace

namespace detail {

BrushStroke parse_stroke_payload(const JsonValue& item) {
    if (!item.is_object()) fail("each stroke must be an object");
    if (!keys_among(item, STROKE_KEYS)) fail("unknown stroke field");
    // A stroke missing a required key is refused before any of its values is looked at.
    for (std::string_view key : REQUIRED_STROKE_KEYS) {
        if (!item.contains(key)) fail("invalid edit state structure");
    }
    for (std::string_view key : NON_NULL_STROKE_KEYS) {
        auto found = item.find(key);
        if (found != item.end() && found->is_null()) fail(std::string(key) + " must not be null");
    }

    using F = BrushStroke::Fields;
    F fields;
    take(item, "tool", &F::tool, fields);
    take(item, "points", &F::points, fields);
    take(item, "size", &F::size, fields);
    take(item, "feather", &F::feather, fields);
    take(item, "strength", &F::strength, fields);
    take(item, "scope", &F::scope, fields);
    take(item, "color", &F::color, fields);
    // Camel-case keys are synonyms of the snake-case ones; sending both is refused
    // even when they agree.
    if (item.contains("texturePreserve") && item.contains("texture_preserve")) {
        fail("duplicate texture preserve field");
    }
    take(item, "texturePreserve", &F::texture_preserve, fields);
    take(item, "texture_preserve", &F::texture_preserve, fields);
    if (item.contains("sourcePoint") && item.contains("source_point")) fail("duplicate source point field");
    take(item, "sourcePoint", &F::source_point, fields);
    take(item, "source_point", &F::source_point, fields);
    return BrushStroke(fields);
}

}  // namespace detail

ParsedEditState parse_edit_state(const JsonValue& document) {
    if (!document.is_object()) fail("edit state must be an object");
    // Records copy parts of the document, and nlohmann copies recursively.
    if (!nested_within(document)) fail("edit state is nested too deeply");
    if (!keys_among(document, TOP_LEVEL_KEYS)) fail("unknown edit state field");
    for (std::string_view key : TOP_LEVEL_KEYS) {
        auto found = document.find(key);
        if (found != document.end() && found->is_null()) fail(std::string(key) + " must not be null");
    }

    static const JsonValue NO_OBJECT = JsonValue::object();
    static const JsonValue NO_ARRAY = JsonValue::array();
    const JsonValue& global = part_or(document, "globalAdjustments", NO_OBJECT);
    const JsonValue& balance = part_or(document, "balanceSettings", NO_OBJECT);
    const JsonValue& strokes = part_or(document, "strokes", NO_ARRAY);
    const JsonValue& neck_mask = part_or(document, "neckMask", NO_ARRAY);
    if (!global.is_object() || !balance.is_object() || !strokes.is_array() || !neck_mask.is_array()) {
        fail("invalid edit state fields");
    }
    if (!keys_among(global, GLOBAL_ADJUSTMENT_KEYS)) fail("unknown global adjustment field");
    if (!keys_among(balance, BALANCE_KEYS)) fail("unknown balance field");

    ParsedEditState parsed{build_global_adjustments(global), build_balance_settings(balance), {}, {}};

    if (strokes.size() > MAX_STROKES) fail(MESSAGE_TOO_MANY_STROKES);
    parsed.strokes = parse_strokes(strokes);
    if (neck_mask.size() > MAX_NECK_MASK_STROKES) fail(MESSAGE_TOO_MANY_NECK_STROKES);
    parsed.neck_mask = parse_strokes(neck_mask);
    std::size_t points = 0;
    for (const auto* list : {&parsed.strokes, &parsed.neck_mask}) {
        for (const BrushStroke& stroke : *list) points += stroke.points().size();
    }
    if (points > MAX_DOCUMENT_STROKE_POINTS) fail(MESSAGE_TOO_MANY_POINTS);
    for (const BrushStroke& stroke : parsed.neck_mask) {
        if (stroke.tool() != "paint" && stroke.tool() != "erase") {
            fail("neck mask strokes must use paint or erase");
        }
    }
    return parsed;
}

}  // namespace fotaro
