#pragma once
// JSON objects from outside (request bodies and stored files), read by the one
// JSON input reader with its depth limit.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace fotaro {

// The text as a JSON object; none when it is empty, malformed, nested too
// deeply, or holds another kind of value.
std::optional<nlohmann::json> read_json_object(std::string_view text);

}  // namespace fotaro
