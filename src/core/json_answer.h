#pragma once
// The one way JSON leaves the program: object keys sorted by code point and
// every non-ASCII character written as a \u escape.
#include <nlohmann/json.hpp>

#include <string>

namespace fotaro {

using nlohmann::json;

// nlohmann::json keeps objects in a std::map<std::string>, whose byte order is
// code-point order for UTF-8 text, so only the escaping needs asking for.
std::string to_json_text(const json& value);

}  // namespace fotaro
