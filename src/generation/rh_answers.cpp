#include "generation/rh_answers.h"

#include "generation/json_fields.h"

#include <cctype>
#include <string_view>

namespace fotaro::generation {
namespace {

// A member name lower-cased with only ASCII letters and digits kept (and '_'
// when keep_underscore).
std::string search_name(std::string_view name, bool keep_underscore) {
    std::string result;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::isalnum(u) || (keep_underscore && c == '_'))) {
            result += static_cast<char>(std::tolower(u));
        }
    }
    return result;
}

// The first pair in walk order whose name, compared as search_name, is one of
// names and whose value accept takes.
template <class Accept>
const ordered_json* first_field(const ordered_json& answer, std::initializer_list<std::string_view> names,
                                bool keep_underscore, Accept&& accept) {
    for (const JsonField& field : detail::iter_json_fields(answer)) {
        const std::string name = search_name(*field.name, keep_underscore);
        for (std::string_view wanted : names) {
            if (name == wanted && accept(*field.value)) return field.value;
        }
    }
    return nullptr;
}

bool is_empty_text(const ordered_json& value) { return value.is_string() && value.get<std::string>().empty(); }

// Python's truth value: null, false, zero, empty text and empty containers are false.
bool is_truthy(const ordered_json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string() || value.is_structured()) return !value.empty() && !is_empty_text(value);
    return true;
}

bool has_node_report(const ordered_json& answer) {
    if (!answer.is_object()) return false;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return false;
    for (const char* name : {"exception_type", "node_name", "traceback", "current_inputs", "current_outputs"}) {
        const auto member = data->find(name);
        if (member != data->end() && is_truthy(*member)) return true;
    }
    return false;
}

std::string lower_trimmed(const std::string& text) {
    std::string result = trim_blanks(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

std::optional<ordered_json> extract_consume_coins(const ordered_json& answer) {
    const ordered_json* found =
        first_field(answer, {"coins", "costcoins", "consumecoins", "consume_coins", "taskcostcoins"}, true,
                    [](const ordered_json& value) { return !value.is_null() && !is_empty_text(value); });
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::optional<ordered_json> extract_rh_error_code(const ordered_json& answer) {
    const ordered_json* found = first_field(answer, {"code", "errorcode"}, false, [](const ordered_json& value) {
        if (value.is_string()) return !value.get<std::string>().empty() && value.get<std::string>() != "0";
        return is_truthy(value);
    });
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::string extract_rh_error_message(const ordered_json& answer) {
    for (std::string_view wanted : {"errormessage", "error", "failedreason", "reason", "message", "msg"}) {
        const ordered_json* found = first_field(answer, {wanted}, false, [](const ordered_json& value) {
            return !value.is_null() && !is_empty_text(value) && !(value.is_structured() && value.empty());
        });
        if (found == nullptr) continue;
        return found->is_structured() ? first_characters(json_log_snippet(*found, std::string::npos), 300)
                                      : python_text(*found);
    }
    return "";
}

std::string format_rh_task_failure_detail(const ordered_json& answer, const std::string& status) {
    const std::optional<ordered_json> code = extract_rh_error_code(answer);
    std::string message =
        has_node_report(answer) ? json_log_snippet(answer["data"], 1800) : extract_rh_error_message(answer);
    if (lower_trimmed(message) == "success") message.clear();
    std::string detail = message.empty() ? "RunningHub task failed: " + status : message;
    if (code) detail += " (code=" + python_text(*code) + ")";
    return detail;
}

std::string format_runninghub_business_error(const RunningHubAPIError& error) {
    const std::string raw_message = error.api_message().empty() ? std::string(error.what()) : error.api_message();
    const ordered_json& code = error.code();
    if ((code.is_number() && code.get<double>() == 421) || raw_message.find("TASK_QUEUE_MAXED") != std::string::npos) {
        return "RunningHub 队列已满：当前 API Key/工作流还有未完成任务，请等待前一个任务结束后再生成。";
    }
    const std::string code_part = code.is_null() || is_empty_text(code) ? "" : " (code=" + python_text(code) + ")";
    return "RunningHub 创建任务失败" + code_part + ": " + raw_message;
}

std::string json_log_snippet(const ordered_json& value, std::size_t limit) {
    // Text that is not UTF-8 is written with replacement characters rather than failing.
    const std::string text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    const std::string cut = first_characters(text, limit);
    return cut.size() < text.size() ? cut + "..." : text;
}

std::string python_text(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string kind_name(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::array:
            return "list";
        case ordered_json::value_t::string:
            return "str";
        case ordered_json::value_t::boolean:
            return "bool";
        case ordered_json::value_t::number_float:
            return "float";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
            return "int";
        case ordered_json::value_t::null:
            return "NoneType";
        default:
            return "dict";
    }
}

std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
    }
    return text;
}

}  // namespace fotaro::generation
