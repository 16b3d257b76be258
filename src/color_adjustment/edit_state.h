#pragma once
// The edit-state document the editor page sends with every preview and apply:
// {"globalAdjustments": {...}, "balanceSettings": {...}, "strokes": [...],
//  "neckMask": [...]}. Parsing is strict: the first unknown key, null, wrong type
// or out-of-range value ends it with an InvalidEditState naming the problem, and
// nothing is clamped or dropped. The raw document is what sessions keep; the
// parsed form is rebuilt for every request.
//
// Read the document with read_json_input<JsonValue> (core/json_input.h): it
// keeps the order the page wrote an hsl mapping in (entries apply in that
// order) and refuses documents nested too deeply while reading.
#include "color_adjustment/edit_records.h"

#include <vector>

namespace fotaro {

struct ParsedEditState {
    GlobalAdjustments global_adjustments;
    BalanceSettings balance_settings;
    std::vector<BrushStroke> strokes;
    // Strokes that paint the neck mask: paint or erase only.
    std::vector<BrushStroke> neck_mask;
};

inline constexpr std::size_t MAX_STROKES = 256;
inline constexpr std::size_t MAX_NECK_MASK_STROKES = 256;
// All strokes' points together (a stroke alone may have MAX_STROKE_POINTS):
// rendering costs about points times brush area, and this bound keeps one
// document's render within seconds.
inline constexpr std::size_t MAX_DOCUMENT_STROKE_POINTS = 32768;
inline constexpr const char* MESSAGE_TOO_MANY_STROKES = "笔画过多：每个编辑最多 256 笔";
inline constexpr const char* MESSAGE_TOO_MANY_NECK_STROKES = "颈部蒙版笔画过多：最多 256 笔";
inline constexpr const char* MESSAGE_TOO_MANY_POINTS = "笔画点数过多：所有笔画合计最多 32768 个点";

// Throws InvalidEditState with the first problem found; a document nested deeper
// than MAX_JSON_DEPTH is refused before any part of it is copied.
ParsedEditState parse_edit_state(const JsonValue& document);

namespace detail {

// One JSON stroke object (camel-case or snake-case keys) to a BrushStroke.
BrushStroke parse_stroke_payload(const JsonValue& item);

}  // namespace detail

}  // namespace fotaro
