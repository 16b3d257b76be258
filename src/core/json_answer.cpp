#include "core/json_answer.h"

namespace fotaro {

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

}  // namespace fotaro
