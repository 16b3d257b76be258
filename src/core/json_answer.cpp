#include "core/json_answer.h"

namespace fotaro {

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

json parse_json_object_leniently(const std::string& body) {
    json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return json::object();
    return parsed;
}

}  // namespace fotaro
