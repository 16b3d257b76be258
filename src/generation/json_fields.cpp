#include "generation/json_fields.h"

#include <charconv>

namespace fotaro {

std::string field_search_name(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    for (char c : name) {
        if (c == '-' || c == '_') continue;
        result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return result;
}

std::string trim_blanks(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::optional<double> read_decimal_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return {};
    }
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
    return number;
}

std::string json_text(const ordered_json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace detail {

std::vector<JsonField> iter_json_fields(const ordered_json& value) {
    std::vector<JsonField> fields;
    walk_json(value, 0, [&](const std::string* name, const ordered_json& member, int) {
        if (name) fields.push_back({name, &member});
        return 0;
    });
    return fields;
}

}  // namespace detail
}  // namespace fotaro
