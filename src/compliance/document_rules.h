#pragma once
// The documents a photo can be checked against: size, accepted background
// colours and the measurable rules of each, with their tolerances. One row per
// document; a new document is one more row in document_rules.cpp.
#include <optional>
#include <string_view>
#include <vector>

namespace fotaro::compliance {

// A closed interval in millimetres; max may be infinite.
struct MmRange {
    double min = 0;
    double max = 0;
    bool contains(double value) const { return value >= min && value <= max; }
    double middle() const;  // the interval's centre, or min + 2 when max is infinite
};

struct DocumentRules {
    const char* id = "";    // stable key used by the routes and the interface
    const char* name = "";  // shown to the user
    double width_mm = 0;
    double height_mm = 0;
    std::vector<const char*> backgrounds{};  // "#RRGGBB" from BG_COLORS
    bool gradient_allowed = false;           // a smooth gradient may cross the background
    std::optional<MmRange> head_width{};     // between the face edges at the ears and jaw
    std::optional<MmRange> head_height{};    // chin to crown
    std::optional<MmRange> crown_margin{};   // crown below the top edge
    std::optional<MmRange> chin_margin{};    // bottom edge below the chin
    std::optional<MmRange> eye_height{};     // eye line above the bottom edge
    double max_tilt_degrees = 5;             // roll of the eye line
    double max_centre_offset_mm = 2;         // face centre from the vertical centre line
};

// Every document, in display order.
const std::vector<DocumentRules>& document_rules();

// The document with that id, or nullptr.
const DocumentRules* find_document_rules(std::string_view id);

}  // namespace fotaro::compliance
