#include "settings/field_rules.h"

#include "core/text.h"

#include <charconv>
#include <cmath>

namespace fotaro::settings {

bool is_config_version(const json& value) { return value.is_number() && value.get<double>() == CONFIG_VERSION; }

json member_or_null(const json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? json() : *found;
}

std::optional<std::string> text_of(const json& value) {
    if (value.is_null()) return std::string();
    if (!value.is_string()) return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
    const auto& text = value.get_ref<const std::string&>();
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> trimmed_text_of(const json& value) {
    auto text = text_of(value);
    if (!text) return std::nullopt;
    return std::string(trim_white_space(*text));
}

std::optional<std::string> trimmed_string(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return trimmed_text_of(value);
}

std::size_t text_length(const std::string& text) { return count_code_points(text); }

std::optional<std::string> normalise_color(const json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string color = value.get<std::string>();
    if (color.size() != 7 || color[0] != '#') return std::nullopt;
    for (std::size_t i = 1; i < color.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(color[i]))) return std::nullopt;
        color[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(color[i])));
    }
    return color;
}

namespace {

std::optional<double> number_in_text(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

std::optional<double> number_of(const json& value, bool accept_text) {
    if (value.is_number()) return value.get<double>();
    if (accept_text && value.is_string()) return number_in_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

json stored_number(double value) {
    // Beyond 2^53 a double holds only whole numbers, and no field allows such sizes.
    if (std::isfinite(value) && std::abs(value) < 9007199254740992.0 && value == std::floor(value)) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

}  // namespace fotaro::settings
