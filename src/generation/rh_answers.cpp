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

struct CodeAdvice {
    long long code;
    const char* advice;
    bool permanent;
};

// Codes and meanings as the API error code reference lists them.
const CodeAdvice CODE_ADVICE[] = {
    {301, "请求参数无效，请检查工作流设置", true},
    {380, "工作流不存在，请在工作流设置中检查工作流 ID", true},
    {415, "云端专属实例已满，排队等待云端空位", false},
    {421, "RunningHub 并发已满，排队等待云端空位", false},
    {423, "云端任务不存在", true},
    {433, "工作流校验失败，请检查工作流设置中的节点映射", true},
    {801, "免费用户不能使用 API，请在 RunningHub 开通会员后重试", true},
    {802, MESSAGE_KEY_REFUSED, true},
    {803, "节点映射与工作流不符，请在工作流设置中检查节点和字段", true},
    {804, "云端任务仍在运行", false},
    {805, "云端任务状态异常", false},
    {806, "RunningHub 用户不存在，请检查 API Key", true},
    {807, "云端任务不存在", true},
    {808, "文件上传失败，请稍后重试", false},
    {809, "文件超过 RunningHub 的大小限制", true},
    {811, "企业 API Key 无效，请在密钥管理中检查", true},
    {812, "企业账户余额不足，请充值后重试", true},
    {813, "云端任务排队中", false},
};

// Only a JSON number is a documented code; text such as "421" is shown as received.
const CodeAdvice* advice_of(const ordered_json& code) {
    if (!code.is_number_integer()) return nullptr;
    const std::optional<long long> number = rh_code_number(code);
    for (const CodeAdvice& entry : CODE_ADVICE) {
        if (entry.code == *number) return &entry;
    }
    return nullptr;
}

}  // namespace

std::optional<ordered_json> rh_refusal_code(const ordered_json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto code = answer.find("code");
    if (code == answer.end() || (code->is_number() && code->get<double>() == 0)) return std::nullopt;
    return *code;
}

std::optional<long long> rh_code_number(const ordered_json& code) {
    if (code.is_number_integer()) return code.get<long long>();
    if (!code.is_string()) return std::nullopt;
    const std::string text = trim_blanks(code.get<std::string>());
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

std::string rh_code_advice(const ordered_json& code) {
    const CodeAdvice* entry = advice_of(code);
    return entry == nullptr ? "" : entry->advice;
}

bool rh_code_is_permanent(const ordered_json& code) {
    const CodeAdvice* entry = advice_of(code);
    return entry != nullptr && entry->permanent;
}

bool rh_code_means_wait(const ordered_json& code) {
    const std::optional<long long> number = rh_code_number(code);
    return number == RH_CODE_INSTANCE_MAXED || number == RH_CODE_QUEUE_MAXED;
}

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
    if (const std::string advice = rh_code_advice(code); !advice.empty()) {
        return advice + " (RunningHub code=" + python_text(code) + ")";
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
