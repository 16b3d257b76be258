#include "generation/workflow_routes.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/storage.h"
#include "generation/rh_client.h"
#include "generation/workflow_profile.h"

#include <functional>

namespace fotaro::generation {
namespace {

// The workflow's API JSON; a failure of RunningHub answers 502 with its text.
std::optional<ordered_json> fetch_prompt(const std::string& workflow_id, Response& res) {
    try {
        return get_rh_workflow_prompt(workflow_id);
    } catch (const InvalidValue&) {
        throw;
    } catch (const std::exception& error) {
        logger().warning(std::string("Workflow JSON unavailable: ") + error.what());
        send_json(res, {{"success", false}, {"error", error.what()}}, 502);
        return std::nullopt;
    }
}

std::string workflow_id_of(const json& body) {
    const json id = body.value("workflow_id", json(""));
    if (!id.is_string()) throw WorkflowProfileError("工作流 ID 必须是文本");
    const std::string given = id.get<std::string>();
    return given.empty() ? workflow_profile().workflow_id : given;
}

void send_profile(Response& res) {
    const WorkflowProfile effective = workflow_profile();
    send_json(res, {{"success", true},
                    {"profile", WorkflowProfileStore(storage_paths().settings_dir).load()},
                    {"effective", {{"base_url", effective.base_url}, {"workflow_id", effective.workflow_id}}}});
}

}  // namespace

void register_workflow_routes(HttpFrame& frame) {
    frame.get("/api/workflow-profile", [](const Request&, Response& res) { send_profile(res); });
    frame.post("/api/workflow-profile/inspect", [](const Request& req, Response& res) {
        const json body = read_json_body(req);
        const std::string workflow_id = workflow_id_of(body);
        validate_workflow_profile({{"workflow_id", workflow_id}});
        const std::optional<ordered_json> prompt = fetch_prompt(workflow_id, res);
        if (!prompt) return;
        send_json(res, {{"success", true},
                        {"workflow_id", workflow_id},
                        {"nodes", list_workflow_nodes(*prompt)},
                        {"proposal", propose_workflow_mapping(*prompt)}});
    });
    frame.post("/api/workflow-profile", [](const Request& req, Response& res) {
        const json profile = validate_workflow_profile(read_json_body(req));
        const std::string workflow_id = workflow_id_of(profile);
        const std::optional<ordered_json> prompt = fetch_prompt(workflow_id, res);
        if (!prompt) return;
        check_profile_against_workflow(profile, *prompt);  // refuses unknown nodes and fields (400)
        WorkflowProfileStore(storage_paths().settings_dir).save(profile);
        logger().info("Workflow profile saved for workflow " + workflow_id);
        send_profile(res);
    });
}

}  // namespace fotaro::generation
