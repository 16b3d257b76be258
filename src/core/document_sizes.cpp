#include "core/document_sizes.h"

#include "core/id_photo_vocabulary.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace fotaro {
namespace {

// Pixels rounded to the nearest, halves to even (the default rounding mode).
int px_of(double mm, int dpi) { return int(std::nearbyint(mm / 25.4 * dpi)); }

DocumentSize from_pixels(const char* id, const char* name, int width_px, int height_px, int dpi, bool pixels_only) {
    return {id, name, width_px, height_px, dpi, width_px * 25.4 / dpi, height_px * 25.4 / dpi, pixels_only};
}

DocumentSize from_mm(const char* id, const char* name, double width_mm, double height_mm, int dpi) {
    return {id, name, px_of(width_mm, dpi), px_of(height_mm, dpi), dpi, width_mm, height_mm, false};
}

// A row of a common photo size, so that the two tables never disagree.
DocumentSize from_preset(const char* id, const char* name, const char* preset) {
    const PhotoSize* size = find_photo_size(preset);
    if (!size) throw std::logic_error(std::string("no photo size ") + preset);
    return from_mm(id, name, size->width_mm, size->height_mm, size->dpi);
}

std::vector<DocumentSize> build_document_sizes() {
    return {
        // GA 461-2004: 358 × 441 px at 350 dpi (26 × 32 mm); the social security card takes the same photo.
        from_pixels("id_card", "身份证", 358, 441, 350, false),
        from_pixels("social_security_card", "社保卡", 358, 441, 350, false),
        // Upload sizes of the national English tests (CET-4/6), the CHSI degree
        // photo and the U.S. visa application (at least 600 × 600 px, 2 × 2 in).
        from_pixels("cet", "四六级考试", 144, 192, PIXELS_ONLY_PRINT_DPI, true),
        from_pixels("chsi", "学信网", 480, 640, PIXELS_ONLY_PRINT_DPI, true),
        from_pixels("us_visa", "美国签证（电子）", 600, 600, PIXELS_ONLY_PRINT_DPI, true),
        // The documents of the compliance check, by its ids.
        from_preset("passport", "护照 / 港澳通行证", "大一寸"),
        from_preset("driving_licence", "驾驶证", "小一寸"),
        from_preset("one_inch", "一寸", "一寸"),
        from_preset("small_two_inch", "小二寸", "小二寸"),
        from_preset("two_inch", "二寸", "二寸"),
        from_preset("icao_35x45", "国际护照 35×45 (ICAO)", "小二寸"),
        from_mm("visa_51x51", "签证 51×51", 51, 51, 300),
    };
}

}  // namespace

const std::vector<DocumentSize>& document_sizes() {
    static const std::vector<DocumentSize> table = build_document_sizes();
    return table;
}

const DocumentSize* find_document_size(std::string_view id) {
    for (const DocumentSize& size : document_sizes())
        if (id == size.id) return &size;
    return nullptr;
}

nlohmann::json document_sizes_json() {
    nlohmann::json rows = nlohmann::json::array();
    for (const DocumentSize& size : document_sizes())
        rows.push_back({{"id", size.id},
                        {"name", size.name},
                        {"width_px", size.width_px},
                        {"height_px", size.height_px},
                        {"dpi", size.dpi},
                        {"width_mm", std::round(size.width_mm * 100) / 100},
                        {"height_mm", std::round(size.height_mm * 100) / 100},
                        {"pixels_only", size.pixels_only}});
    return rows;
}

}  // namespace fotaro
