#include "generation/rh_client.h"

#include "core/deployment.h"
#include "core/id_photo_vocabulary.h"
#include "core/logging.h"
#include "core/text.h"
#include "generation/api_keys.h"
#include "generation/realtime_progress.h"
#include "generation/rh_answers.h"
#include "generation/rh_openapi.h"
#include "generation/task_state.h"
#include "generation/workflow_profile.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace fotaro::generation {
namespace {

std::string key_or_active(std::string_view key) {
    const std::string_view given = trim_white_space(key);
    return given.empty() ? get_api_key() : std::string(given);
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string guess_image_type(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : lower_ascii(file_name.substr(dot + 1));
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "png") return "image/png";
    if (extension == "webp") return "image/webp";
    return "application/octet-stream";
}

// A decimal integer of 64 bits with blanks around it and a sign allowed.
std::optional<long long> read_seed(std::string_view text) {
    std::string_view digits = trim_white_space(text);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    long long seed = 0;
    const auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), seed);
    if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
    return seed;
}

std::optional<ordered_json> refusal_code(const ordered_json& answer) { return rh_refusal_code(answer); }

std::string answer_msg(const ordered_json& answer) {
    const auto msg = answer.find("msg");
    return msg == answer.end() || msg->is_null() ? "" : python_text(*msg);
}

std::string msg_or_unknown(const ordered_json& answer) {
    const std::string msg = answer_msg(answer);
    return msg.empty() ? "unknown" : msg;
}

// data.<name>, else data.<other_name>, as text; empty when absent, null or empty.
std::string data_text(const ordered_json& data, const char* name, const char* other_name = nullptr) {
    for (const char* wanted : {name, other_name}) {
        if (wanted == nullptr) continue;
        const auto member = data.find(wanted);
        if (member != data.end() && !member->is_null()) {
            const std::string text = python_text(*member);
            if (!text.empty()) return text;
        }
    }
    return "";
}

ordered_json task_body(const std::string& key, const std::string& task_id) {
    return ordered_json{{"apiKey", key}, {"taskId", task_id}};
}

ordered_json post_task_request(const char* path, const char* label, const std::string& key,
                               const std::string& task_id) {
    return post_to_rh({path, label, key, task_body(key, task_id).dump(), std::nullopt, rh_timeout(RH_QUERY_TIMEOUT)});
}

std::string upload_answer_name(const ordered_json& answer) {
    if (!answer.is_object()) throw std::runtime_error("RunningHub 返回非预期格式 " + kind_name(answer));
    if (const auto code = refusal_code(answer)) {
        const std::string text = "上传失败 (RunningHub code=" + python_text(*code) + "): " + msg_or_unknown(answer);
        // A refusal no retry can overcome (such as a bad key) ends the task at once.
        if (rh_code_is_permanent(*code)) throw RunningHubAPIError(text, *code, answer_msg(answer), answer);
        throw std::runtime_error(text);
    }
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) throw std::runtime_error("上传失败: 服务器返回异常数据格式");
    // The binary media upload may name the file by its download address alone.
    const std::string name = data_text(*data, "fileName", "download_url");
    if (name.empty()) throw std::runtime_error("上传失败: 服务器未返回有效的文件名，请重试");
    return name;
}

RhCreatedTask created_task(const ordered_json& answer) {
    if (!answer.is_object()) throw std::runtime_error("RunningHub 创建任务返回非预期格式 " + kind_name(answer));
    if (const auto code = refusal_code(answer)) {
        logger().error("create_rh_task: RunningHub refused the task: " +
                       first_characters(json_log_snippet(answer, std::string::npos), 500));
        throw RunningHubAPIError("创建任务失败 (RunningHub code=" + python_text(*code) + "): " + msg_or_unknown(answer),
                                 *code, answer_msg(answer), answer);
    }
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) {
        throw std::runtime_error("RunningHub 创建任务失败，响应异常 " +
                                 first_characters(json_log_snippet(answer, std::string::npos), 300));
    }
    RhCreatedTask task{data_text(*data, "taskId"), data_text(*data, "netWssUrl", "net_wss_url")};
    if (task.task_id.empty()) {
        throw std::runtime_error("RunningHub 未返回 taskId。响应: " +
                                 first_characters(json_log_snippet(answer, std::string::npos), 500));
    }
    ordered_json tips =
        data->contains("promptTips") ? data->at("promptTips") : data->value("prompt_tips", ordered_json());
    logger().info("create_rh_task: ok task_id=" + task.task_id + " netWssUrl_present=" +
                  (task.net_wss_url.empty() ? "False" : "True") + " promptTips=" + json_log_snippet(tips, 1200));
    return task;
}

// The outputs answer with the task's final state where it gives none.
ordered_json merged_outputs(ordered_json outputs, const std::string& state) {
    const std::optional<ordered_json> coins = extract_consume_coins(outputs);
    const std::string final_state = state == "FAILED" || state == "ERROR" ? "FAILED" : "SUCCESS";
    ordered_json merged;
    if (outputs.is_object()) {
        merged = std::move(outputs);
        if (!merged.contains("status")) merged["status"] = final_state;
        if (!merged.contains("taskStatus")) merged["taskStatus"] = final_state;
    } else {
        merged = {{"status", final_state}, {"data", std::move(outputs)}};
    }
    if (coins) merged["consume_coins"] = *coins;
    return merged;
}

}  // namespace

namespace detail {

std::string rh_instance_type(const std::string& instance_type) {
    const bool accepted = instance_type == "Standard" || instance_type == "PLUS" || instance_type == "standard" ||
                          instance_type == "plus";
    return lower_ascii(accepted ? instance_type : "PLUS") == "plus" ? "plus" : "standard";
}

ordered_json rh_node_info_list(const std::string& upload_name, const RhTaskParameters& p,
                               const std::map<std::string, NodeField>& nodes) {
    const auto row = [&nodes](const char* role, ordered_json value) {
        const NodeField& node = nodes.at(role);
        return ordered_json{{"nodeId", node.node_id}, {"fieldName", node.field_name}, {"fieldValue", std::move(value)}};
    };
    ordered_json rows = ordered_json::array({
        row("photo", upload_name),
        row("clothing", p.clothing_prompt),
        row("hairstyle", p.hairstyle_prompt),
        row("extra", p.extra_prompt),
        row("bg_color", p.bg_color),
        row("refine", p.refine),
        row("consistency", p.consistency),
        row("amount", p.amount),
        row("resolution", p.resolution),
    });
    if (const std::optional<long long> seed = read_seed(p.seed)) rows.push_back(row("seed", *seed));
    const std::string mode = normalize_bg_mode(std::string_view(p.bg_mode));
    if (mode != "solid") {
        rows.push_back(row("bg_mode", rh_bg_mode_label(mode)));
        rows.push_back(row("bg_color2", p.bg_color2.empty() ? "#ffffff" : p.bg_color2));
    }
    return rows;
}

ordered_json rh_node_info_list(const std::string& upload_name, const RhTaskParameters& p) {
    std::map<std::string, NodeField> nodes;
    for (const auto& [role, node] : default_workflow_profile()["nodes"].items()) {
        nodes[role] = {node["nodeId"], node["fieldName"]};
    }
    return rh_node_info_list(upload_name, p, nodes);
}

}  // namespace detail

std::string upload_to_rh(std::string_view bytes, const std::string& file_name, std::string_view key) {
    logger().info("STEP1: upload_to_rh start");
    const std::string used = key_or_active(key);
    if (used.empty()) {
        logger().error(std::string("STEP1: upload_to_rh failed: ") + MESSAGE_KEY_UNAVAILABLE);
        throw std::runtime_error(MESSAGE_KEY_UNAVAILABLE);
    }
    std::optional<ordered_json> answer;
    try {
        answer = post_to_rh(
            {"/openapi/v2/media/upload/binary", "RunningHub 上传", used, std::nullopt,
             MultipartFile{"file", file_name, guess_image_type(file_name), std::string(bytes)},
             rh_timeout(RH_UPLOAD_TIMEOUT),
             rh_timeout(RH_UPLOAD_DEADLINE) + std::chrono::seconds(bytes.size() / RH_UPLOAD_BYTES_PER_SECOND)});
        const std::string name = upload_answer_name(*answer);
        logger().info("STEP1: upload_to_rh ok, name=" + name);
        return name;
    } catch (const std::exception& error) {
        std::string line = std::string("STEP1: upload_to_rh failed: ") + error.what();
        if (answer) line += " body=" + first_characters(json_log_snippet(*answer, std::string::npos), 500);
        logger().error(line);
        throw;
    }
}

RhCreatedTask create_rh_task(const std::string& upload_name, const RhTaskParameters& parameters, std::string_view key) {
    const std::string used = key_or_active(key);
    const WorkflowProfile profile = workflow_profile();
    const std::string workflow_id = profile.workflow_id;
    // The profile's instance type, when it sets one, stands for every task.
    const std::string instance =
        detail::rh_instance_type(profile.instance_type.empty() ? parameters.instance_type : profile.instance_type);
    const ordered_json nodes = detail::rh_node_info_list(upload_name, parameters, profile.nodes);
    const ordered_json body = {
        {"apiKey", used}, {"workflowId", workflow_id}, {"nodeInfoList", nodes}, {"instanceType", instance}};
    logger().info("create_rh_task: workflow=" + workflow_id + " ui_instance=" + parameters.instance_type +
                  " rh_instance=" + instance + " upload=" + upload_name +
                  " nodeInfoList=" + json_log_snippet(nodes, 2500));
    const ordered_json answer =
        post_to_rh({"/task/openapi/create", "RunningHub 创建任务", used, body.dump(), std::nullopt,
                    rh_timeout(RH_CREATE_TIMEOUT), rh_timeout(RH_CREATE_DEADLINE)});
    return created_task(answer);
}

ordered_json query_rh_task(const std::string& task_id, std::string_view key) {
    const std::string used = key_or_active(key);
    ordered_json status = post_task_request("/task/openapi/status", "RunningHub 任务状态", used, task_id);
    const std::string state = fotaro::detail::extract_task_state(status);
    if (state != "SUCCESS" && state != "COMPLETED" && state != "FAILED" && state != "ERROR") return status;
    return merged_outputs(post_task_request("/task/openapi/outputs", "RunningHub 任务结果", used, task_id), state);
}

ordered_json get_rh_workflow_prompt(const std::string& workflow_id, std::string_view key) {
    const std::string used = key_or_active(key);
    if (used.empty()) throw std::runtime_error(MESSAGE_KEY_UNAVAILABLE);
    const ordered_json answer = post_to_rh({"/api/openapi/getJsonApiFormat", "RunningHub 工作流", used,
                                            ordered_json{{"apiKey", used}, {"workflowId", workflow_id}}.dump(),
                                            std::nullopt, rh_timeout(RH_QUERY_TIMEOUT)});
    if (!answer.is_object()) throw std::runtime_error("RunningHub 工作流返回非预期格式 " + kind_name(answer));
    if (const auto code = refusal_code(answer)) {
        const std::string advice = rh_code_advice(*code);
        throw std::runtime_error((advice.empty() ? "获取工作流失败: " + msg_or_unknown(answer) : advice) +
                                 " (RunningHub code=" + python_text(*code) + ")");
    }
    const auto data = answer.find("data");
    const ordered_json prompt =
        data != answer.end() && data->is_object() ? data->value("prompt", ordered_json()) : ordered_json();
    if (prompt.is_object()) return prompt;
    if (prompt.is_string()) {
        JsonInput<ordered_json> parsed = read_json_input<ordered_json>(prompt.get<std::string>());
        if (parsed.status == JsonInputStatus::object) return std::move(parsed.value);
    }
    throw std::runtime_error("RunningHub 未返回工作流 JSON");
}

std::map<std::string, std::string> workflow_node_titles(const ordered_json& prompt) {
    std::map<std::string, std::string> titles;
    if (!prompt.is_object()) return titles;
    for (const auto& [id, node] : prompt.items()) {
        if (!node.is_object()) continue;
        const ordered_json meta = node.value("_meta", ordered_json::object());
        const ordered_json title = meta.is_object() ? meta.value("title", ordered_json()) : ordered_json();
        if (title.is_string()) titles[id] = clean_node_name(title.get<std::string>());
    }
    return titles;
}

std::map<std::string, std::string> cached_workflow_node_titles(std::string_view key) {
    static std::mutex mutex;
    static std::map<std::string, std::map<std::string, std::string>> by_workflow;  // guarded by mutex
    const std::string workflow_id = workflow_profile().workflow_id;
    {
        std::lock_guard lock(mutex);
        if (const auto found = by_workflow.find(workflow_id); found != by_workflow.end()) return found->second;
    }
    try {
        std::map<std::string, std::string> titles = workflow_node_titles(get_rh_workflow_prompt(workflow_id, key));
        std::lock_guard lock(mutex);
        if (by_workflow.size() > 8) by_workflow.clear();  // a few workflows at most; bounded all the same
        by_workflow[workflow_id] = titles;
        return titles;
    } catch (const std::exception& error) {
        logger().warning(std::string("Workflow node titles unavailable: ") + error.what());
        return {};
    }
}

ordered_json cancel_rh_task(const std::string& task_id, std::string_view key) {
    const std::string used = key_or_active(key);
    if (used.empty()) throw std::runtime_error(MESSAGE_KEY_UNAVAILABLE);
    ordered_json answer = post_task_request("/task/openapi/cancel", "RunningHub 取消任务", used, task_id);
    if (!answer.is_object()) throw std::runtime_error("取消任务返回非预期格式 " + kind_name(answer));
    if (const auto code = refusal_code(answer)) {
        throw std::runtime_error("取消任务失败 (RunningHub code=" + python_text(*code) +
                                 "): " + msg_or_unknown(answer));
    }
    const std::string message = answer_msg(answer);
    return ordered_json{{"success", true}, {"message", message.empty() ? "success" : message}, {"raw", answer}};
}

}  // namespace fotaro::generation
