#include "generation/task_state.h"

#include "generation/json_fields.h"

#include <initializer_list>
#include <string_view>
#include <vector>

namespace fotaro {
namespace {

struct StateGroup {
    std::vector<std::string_view> tokens;  // Latin tokens in lower case, Chinese as they are
    const char* state;
};

// The order decides ties: "task_not_finish" is processing, not success.
const std::vector<StateGroup> STATE_GROUPS = {
    {{"queued", "queue", "pending", "waiting", "wait", "排队", "等待"}, TASK_QUEUED},
    {{"running", "processing", "process", "executing", "run", "not_finish", "notfinish", "unfinished",
      "task_not_finish", "运行", "处理中", "处理"},
     TASK_PROCESSING},
    {{"success", "completed", "complete", "finished", "finish", "done", "成功", "完成"}, TASK_SUCCESS},
    {{"failed", "failure", "error", "fail", "失败", "错误", "异常"}, TASK_FAILED},
    {{"cancel", "取消"}, TASK_CANCELLED},
};

// ASCII letters only: the other bytes of UTF-8 text stay as they are.
std::string with_ascii_case(std::string text, bool upper) {
    for (char& c : text) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_zero_code(const ordered_json& code) {
    if (code.is_boolean()) return !code.get<bool>();
    if (code.is_number()) return code.get<double>() == 0;
    return code.is_string() && code.get<std::string>() == "0";
}

std::string state_of_any_member(const ordered_json& answer, std::initializer_list<std::string_view> names) {
    std::string state;
    find_json_field(answer, names, [&](const ordered_json& value) {
        state = detail::normalize_task_state(value);
        return !state.empty();
    });
    return state;
}

std::string state_of_top_members(const ordered_json& answer) {
    for (const char* name : {"status", "taskStatus", "state", "taskState", "msg", "message", "reason"}) {
        const auto member = answer.find(name);
        if (member == answer.end()) continue;
        std::string state = detail::normalize_task_state(*member);
        if (state.empty()) continue;
        // A top-level "success" message says the request worked, not that the
        // task has finished: a state member deeper down tells the task's state.
        const std::string_view member_name = name;
        const bool message_member = member_name == "msg" || member_name == "message" || member_name == "reason";
        if (state == TASK_SUCCESS && message_member) {
            std::string nested = state_of_any_member(answer, {"status", "taskstatus", "state", "taskstate"});
            if (!nested.empty()) return nested;
        }
        return state;
    }
    return "";
}

}  // namespace

namespace detail {

std::string normalize_task_state(const ordered_json& value) {
    const std::string text = trim_blanks(json_text(value));
    if (text.empty()) return "";
    const std::string lower = with_ascii_case(text, false);
    for (const StateGroup& group : STATE_GROUPS) {
        for (std::string_view token : group.tokens) {
            if (lower.find(token) != std::string::npos) return group.state;
        }
    }
    return with_ascii_case(text, true);
}

std::string extract_task_state(const ordered_json& answer) {
    if (answer.is_string()) return normalize_task_state(answer);
    std::string state;
    if (answer.is_object()) {
        const auto data = answer.find("data");
        if (data != answer.end() && data->is_string()) state = normalize_task_state(*data);
        if (!state.empty()) return state;
        const auto code = answer.find("code");
        if (code != answer.end() && !code->is_null() && !is_zero_code(*code)) return TASK_FAILED;
        state = state_of_top_members(answer);
        if (!state.empty()) return state;
    }
    return state_of_any_member(answer, {"status", "taskstatus", "state", "taskstate", "msg", "message", "reason"});
}

}  // namespace detail
}  // namespace fotaro
