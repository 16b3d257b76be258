#include "compliance/document_rules.h"

#include "core/id_photo_vocabulary.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace fotaro::compliance {
namespace {

constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();
constexpr const char* WHITE = "#FFFFFF";
constexpr const char* BLUE = "#438EDB";
constexpr const char* RED = "#CC0000";
constexpr const char* LIGHT_BLUE = "#67C4F4";
constexpr const char* GREY = "#CCCCCC";

// A row whose size is one of the shared photo sizes takes it from there, so
// the two never disagree.
DocumentRules sized_as(const char* preset, DocumentRules document) {
    const PhotoSize* size = find_photo_size(preset);
    if (!size) throw std::logic_error(std::string("no photo size ") + preset);
    document.width_mm = size->width_mm;
    document.height_mm = size->height_mm;
    return document;
}

std::vector<DocumentRules> build_document_rules() {
    std::vector<DocumentRules> table;
    // Resident identity card, GA 461-2004: 358 x 441 px at 350 dpi (26 x 32 mm),
    // head width 207 +- 14 px (14.0-16.0 mm), white background.
    table.push_back({.id = "id_card",
                     .name = "身份证",
                     .width_mm = 26,
                     .height_mm = 32,
                     .backgrounds = {WHITE},
                     .head_width = MmRange{14, 16}});
    // Passport and the Hong Kong/Macao travel permit, National Immigration
    // Administration photo guide: head width 15-22 mm, chin to crown 28-33 mm,
    // crown 3-5 mm below the top edge, at least 7 mm below the chin; white.
    table.push_back(sized_as("大一寸", {.id = "passport",
                                        .name = "护照 / 港澳通行证",
                                        .backgrounds = {WHITE},
                                        .head_width = MmRange{15, 22},
                                        .head_height = MmRange{28, 33},
                                        .crown_margin = MmRange{3, 5},
                                        .chin_margin = MmRange{7, UNBOUNDED}}));
    // Driving licence, GA 482 (small one-inch, 22 x 32 mm), white background.
    table.push_back(sized_as("小一寸", {.id = "driving_licence", .name = "驾驶证", .backgrounds = {WHITE}}));
    // Common one-inch, small two-inch and two-inch photos: size only, with the
    // usual white, blue and red backgrounds.
    table.push_back(sized_as(
        "一寸", {.id = "one_inch", .name = "一寸", .backgrounds = {WHITE, BLUE, RED}, .gradient_allowed = true}));
    table.push_back(sized_as(
        "小二寸",
        {.id = "small_two_inch", .name = "小二寸", .backgrounds = {WHITE, BLUE, RED}, .gradient_allowed = true}));
    table.push_back(sized_as(
        "二寸", {.id = "two_inch", .name = "二寸", .backgrounds = {WHITE, BLUE, RED}, .gradient_allowed = true}));
    // ICAO Doc 9303 Part 3 / ISO/IEC 19794-5 style passport photo, 35 x 45 mm:
    // chin to crown 70-80 % of the height (32-36 mm), plain light background.
    table.push_back(sized_as("小二寸", {.id = "icao_35x45",
                                        .name = "国际护照 35×45 (ICAO)",
                                        .backgrounds = {WHITE, GREY, LIGHT_BLUE},
                                        .head_height = MmRange{32, 36}}));
    // Visa photo of the U.S. Department of State, 2 x 2 in (51 x 51 mm): head
    // 1-1 3/8 in (25-35 mm), eyes 1 1/8-1 3/8 in (28-35 mm) above the bottom; white.
    table.push_back({.id = "visa_51x51",
                     .name = "签证 51×51",
                     .width_mm = 51,
                     .height_mm = 51,
                     .backgrounds = {WHITE},
                     .head_height = MmRange{25, 35},
                     .eye_height = MmRange{28, 35}});
    return table;
}

}  // namespace

double MmRange::middle() const { return max == UNBOUNDED ? min + 2 : (min + max) / 2; }

const std::vector<DocumentRules>& document_rules() {
    static const std::vector<DocumentRules> table = build_document_rules();
    return table;
}

const DocumentRules* find_document_rules(std::string_view id) {
    for (const DocumentRules& document : document_rules()) {
        if (id == document.id) return &document;
    }
    return nullptr;
}

}  // namespace fotaro::compliance
