#include "generation/progress_fields.h"

#include "generation/json_fields.h"

#include <cmath>

namespace fotaro {
namespace {

std::optional<int> percent_of_number(double number, bool may_be_fraction) {
    if (std::isnan(number)) return {};
    if (may_be_fraction && number >= 0 && number <= 1) number *= 100;
    if (number < 0) return 0;
    if (number > 100) return 100;
    // nearbyint follows the default rounding mode: nearest, ties to even.
    return static_cast<int>(std::nearbyint(number));
}

std::optional<int> percent_of_text(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != '%') digits += c;
    }
    const std::string number_text = trim_blanks(digits);
    if (number_text.empty()) return {};
    const std::optional<double> number = read_decimal_number(number_text);
    if (!number) return {};
    return percent_of_number(*number, digits.size() == text.size());
}

}  // namespace

namespace detail {

std::optional<int> coerce_percent(const ordered_json& value) {
    if (value.is_string()) return percent_of_text(value.get<std::string>());
    if (value.is_boolean()) return percent_of_number(value.get<bool>() ? 1 : 0, true);
    if (value.is_number()) return percent_of_number(value.get<double>(), true);
    return {};
}

std::optional<int> extract_real_percent(const ordered_json& answer) {
    if (answer.is_object()) {
        for (const char* name : {"percent", "progress", "percentage", "process"}) {
            const auto member = answer.find(name);
            if (member == answer.end()) continue;
            if (std::optional<int> percent = coerce_percent(*member)) return percent;
        }
    }
    std::optional<int> percent;
    find_json_field(answer, {"percent", "progress", "percentage", "process", "currentprogress"},
                    [&](const ordered_json& value) { return (percent = coerce_percent(value)).has_value(); });
    return percent;
}

std::string extract_current_node(const ordered_json& answer) {
    std::string node;
    find_json_field(answer, {"currentnode", "currentnodename", "nodename", "node", "stage", "step"},
                    [&](const ordered_json& value) {
                        if (!value.is_string() && !value.is_number()) return false;
                        node = trim_blanks(json_text(value));
                        return !node.empty();
                    });
    return node;
}

std::optional<int> pick_first_percent(const ordered_json& value, std::initializer_list<const char*> names) {
    if (!value.is_object()) return {};
    const auto data = value.find("data");
    for (const ordered_json* holder : {&value, data != value.end() && data->is_object() ? &*data : nullptr}) {
        if (!holder) continue;
        for (const char* name : names) {
            const auto member = holder->find(name);
            if (member == holder->end()) continue;
            if (std::optional<int> percent = coerce_percent(*member)) return percent;
        }
    }
    return {};
}

}  // namespace detail
}  // namespace fotaro
