#include "core/json_object.h"

#include "core/json_input.h"

namespace fotaro {

std::optional<nlohmann::json> read_json_object(std::string_view text) {
    JsonInput<json> input = read_json_input<json>(text);
    if (input.status != JsonInputStatus::object) return std::nullopt;
    return std::move(input.value);
}

}  // namespace fotaro
