/*
 * Parses text with nlohmann::json and answers a value only for a JSON object nested within the
 * depth limit; malformed text, other JSON values and deeper nesting all give nullopt.
 */
#include "settings/json_object.h"

#include <cstddef>

namespace fotaro::settings {
namespace {
constexpr int MAX_DEPTH = 64;

struct TooDeep {};
}  // namespace

std::optional<nlohmann::json> read_json_object(std::string_view text) {
    auto limit_depth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Throwing ends the parse at once; returning false would only drop this value and read on.
        if (depth > MAX_DEPTH) throw TooDeep{};
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, limit_depth, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which is no object and leaves
    // here too.
    if (!value.is_object()) return std::nullopt;
    return value;
}

}  // namespace fotaro::settings
