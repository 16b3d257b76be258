#pragma once
// The RunningHub OpenAPI client: upload the photo, create a task of the
// deployment's workflow with the user's parameters on the workflow's nodes, ask
// for a task's state and outputs, cancel a task. Stateless: every call opens its
// own session (see rh_openapi.h) and may run on any thread. An empty key means
// the active key of the key store. Nothing is retried here; a create is sent
// exactly once.
#include "core/json_input.h"
#include "generation/workflow_profile.h"

#include <map>
#include <string>
#include <string_view>

namespace fotaro::generation {

inline constexpr const char* MESSAGE_KEY_UNAVAILABLE = "API Key 未配置或解密失败，请在设置中重新输入";

// What the user chose for one generation.
struct RhTaskParameters {
    std::string clothing_prompt;
    std::string hairstyle_prompt;
    std::string extra_prompt;
    std::string bg_color = "#438EDB";
    std::string bg_color2;
    std::string bg_mode = "solid";
    bool refine = false;
    double consistency = 0.5;
    // Accepted and not sent: the workflow places the face itself.
    double face_ratio = 0.36;
    double vertical_offset = 0.38;
    bool face_align = true;
    double amount = 0.1;
    int resolution = 720;  // 720, 1080, 1440 or 2160
    int output_dpi = 300;  // accepted and not sent
    // Sent only when it reads as a decimal integer of 64 bits.
    std::string seed;
    std::string instance_type = "PLUS";
};

struct RhCreatedTask {
    std::string task_id;
    std::string net_wss_url;  // the realtime progress channel; empty when none came back
};

// The file's name on RunningHub. Throws runtime_error with the user's text.
std::string upload_to_rh(std::string_view bytes, const std::string& file_name, std::string_view key = "");

// Throws RunningHubAPIError when RunningHub refuses the task (a code other than
// 0); any other failure is a runtime_error, after which nobody knows whether
// the task was created.
RhCreatedTask create_rh_task(const std::string& upload_name, const RhTaskParameters& parameters,
                             std::string_view key = "");

// The status answer while the task is unfinished; once it has ended, its
// outputs answer with status, taskStatus and consume_coins added.
ordered_json query_rh_task(const std::string& task_id, std::string_view key = "");

// {success: true, message, raw}. Throws runtime_error when RunningHub refuses.
ordered_json cancel_rh_task(const std::string& task_id, std::string_view key = "");

// The workflow's API-format JSON (node id -> {class_type, inputs, _meta}) by
// "Get Workflow JSON" (/api/openapi/getJsonApiFormat), whose data.prompt holds
// it as JSON text (an object is taken too). Throws runtime_error with the
// user's text; a documented refusal code gets its advice.
ordered_json get_rh_workflow_prompt(const std::string& workflow_id, std::string_view key = "");

// node id -> _meta.title of a workflow's API JSON (titles cleaned as node names).
std::map<std::string, std::string> workflow_node_titles(const ordered_json& prompt);

// The titles of the deployment's workflow, fetched once per workflow and kept;
// empty when the fetch fails (the listener then shows node ids). Any thread.
std::map<std::string, std::string> cached_workflow_node_titles(std::string_view key = "");

namespace detail {

// The nodeInfoList rows of a create, in the workflow's order, on the shipped
// workflow's nodes, or on the nodes of a profile (by role, see workflow_profile.h).
ordered_json rh_node_info_list(const std::string& upload_name, const RhTaskParameters& parameters);
ordered_json rh_node_info_list(const std::string& upload_name, const RhTaskParameters& parameters,
                               const std::map<std::string, NodeField>& nodes);

// "plus" for PLUS/plus (and any type not accepted), "standard" for Standard/standard.
std::string rh_instance_type(const std::string& instance_type);

}  // namespace detail
}  // namespace fotaro::generation
