#pragma once
// How the settings stores read single fields: version, text, numbers, colours.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fotaro::settings {

using nlohmann::json;

// The version every settings file carries.
inline constexpr int CONFIG_VERSION = 1;

// True when value is the number 1 (a boolean is no number).
bool is_config_version(const json& value);

// The member of an object, or null when it is missing.
json member_or_null(const json& object, const char* key);

// A value taken as text: a string as it is, null as empty, anything else as
// its JSON form (true, 12, 2.5, [1]). None for a string that is not UTF-8.
std::optional<std::string> text_of(const json& value);

// text_of without white space at both ends.
std::optional<std::string> trimmed_text_of(const json& value);

// A string, trimmed; none for any other value or for bytes that are not UTF-8.
std::optional<std::string> trimmed_string(const json& value);

// Characters (code points) of UTF-8 text.
std::size_t text_length(const std::string& text);

// "#" and six hex digits, upper-cased; none for anything else.
std::optional<std::string> normalise_color(const json& value);

// A JSON number, or with accept_text also a string holding one (white space
// around it allowed; "inf" and "nan" read as such). Booleans never count.
std::optional<double> number_of(const json& value, bool accept_text);

// A whole value as an integer (2.0 -> 2), any other as a fraction.
json stored_number(double value);

}  // namespace fotaro::settings
