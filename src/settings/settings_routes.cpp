/*
 * Puts the four settings stores behind HTTP routes that read, save and reset their content as
 * JSON. A handler parses the body first and refuses a wrong one with 400, then passes the store
 * call as an action to answer_from_store, which sends the result or turns an exception into a
 * status and text. The handlers share one Stores object through a shared pointer. The reset route
 * differs in that a body it cannot read counts as an empty object.
 */
#include "settings/settings_routes.h"

#include "core/http_frame.h"
#include "core/json_object.h"
#include "core/logging.h"
#include "settings/client_notice.h"
#include "settings/field_rules.h"
#include "settings/header_text.h"
#include "settings/prompt_presets.h"
#include "settings/workspace_preferences.h"

#include <functional>
#include <memory>

namespace fotaro::settings {
namespace {

// The handlers for a file share one store, and with it the mutex that PromptPresetStore holds
// while it reads and then writes.
struct Stores {
    explicit Stores(const std::filesystem::path& dir) : notice(dir), header(dir), workspace(dir), prompts(dir) {}
    ClientNoticeStateStore notice;
    HeaderTextSettingsStore header;
    WorkspacePreferencesStore workspace;
    PromptPresetStore prompts;
};

// The 500 text for a failure.
using FailureText = std::function<std::string(const std::exception&)>;

// Keeps the pointer, not a copy, so the message must outlive the routes, as the string literals
// passed here do. The reason for the failure goes to the log and not into the answer.
FailureText fixed(const char* message) {
    return [message](const std::exception&) { return std::string(message); };
}

// Keeps the pointer like fixed, but lets the client see the reason after the prefix.
FailureText with_reason(const char* prefix) {
    return [prefix](const std::exception& error) { return prefix + std::string(error.what()); };
}

// Answers what `action` gives. A validation error answers 400 with its
// message; any other failure is logged with its details and answers 500.
void answer_from_store(Response& res, const std::function<json()>& action, const char* log_text,
                       const FailureText& failure) {
    try {
        // The action runs before send_json is entered, so an action that throws has sent nothing
        // yet.
        send_json(res, action());
    } catch (const InvalidValue& error) {
        // The first matching handler wins, so the validation error must come before the general
        // one or it would answer 500.
        send_error(res, 400, error.what());
    } catch (const std::exception& error) {
        logger().error(std::string(log_text) + ": " + error.what());
        send_error(res, 500, failure(error));
    }
}

// The request body when it is a JSON object; none otherwise.
std::optional<json> object_body(const Request& req) { return read_json_object(req.body); }

std::string lower_ascii(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // UTF-8 bytes above 127 can be in a plain char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void register_notice_routes(HttpFrame& frame, const std::shared_ptr<Stores>& stores) {
    frame.get("/api/client-notice/ack", [stores](const Request&, Response& res) {
        // Capturing by reference works because answer_from_store runs the action before this
        // handler returns.
        auto acknowledged = [&] {
            return json{{"acknowledged_revision", stores->notice.load()["acknowledged_revision"]}};
        };
        answer_from_store(res, acknowledged, "Failed to load client notice acknowledgement state",
                          fixed("通知确认状态读取失败"));
    });
    frame.post("/api/client-notice/ack", [stores](const Request& req, Response& res) {
        auto body = object_body(req);
        if (!body) return send_error(res, 400, "通知确认信息无效");
        // Runs outside answer_from_store, so a refused revision leaves the handler as an
        // exception; the route tests expect 400 for it. The false means that a blank revision is
        // refused.
        std::string revision = validate_acknowledged_revision(member_or_null(*body, "revision"), false);
        auto acknowledge = [&] {
            // Starts from the defaults so that only the revision comes from the client; other
            // members of the body never reach the file. The answer gives the revision as save
            // returned it.
            json state = default_client_notice_state();
            state["acknowledged_revision"] = revision;
            return json{{"acknowledged_revision", stores->notice.save(state)["acknowledged_revision"]}};
        };
        answer_from_store(res, acknowledge, "Failed to save client notice acknowledgement state",
                          fixed("通知确认状态保存失败"));
    });
}

void register_header_text_routes(HttpFrame& frame, const std::shared_ptr<Stores>& stores) {
    frame.get("/api/header-text-settings", [stores](const Request&, Response& res) {
        // Reading can write as well, namely when a damaged file is restored from its backup, so
        // this route can also fail on a write.
        answer_from_store(
            res, [&] { return stores->header.load(); }, "Failed to access header text settings",
            fixed("顶部文字设置保存失败"));
    });
    frame.put("/api/header-text-settings", [stores](const Request& req, Response& res) {
        auto body = object_body(req);
        if (!body) return send_error(res, 400, "顶部文字配置格式无效");
        answer_from_store(
            res, [&] { return stores->header.save(*body); }, "Failed to access header text settings",
            fixed("顶部文字设置保存失败"));
    });
}

void register_workspace_routes(HttpFrame& frame, const std::shared_ptr<Stores>& stores) {
    frame.get("/api/workspace-preferences", [stores](const Request&, Response& res) {
        answer_from_store(
            res, [&] { return stores->workspace.load(); }, "Failed to load workspace preferences",
            fixed("工作区设置读取失败"));
    });
    frame.route("PATCH", "/api/workspace-preferences", [stores](const Request& req, Response& res) {
        auto body = object_body(req);
        if (!body) return send_error(res, 400, "工作区设置格式无效");
        // The body may hold just the members to change; the answer is the whole set of
        // preferences.
        answer_from_store(
            res, [&] { return stores->workspace.patch(*body); }, "Failed to save workspace preferences",
            fixed("工作区设置保存失败"));
    });
}

void register_prompt_preset_routes(HttpFrame& frame, const std::shared_ptr<Stores>& stores) {
    frame.get("/api/prompt-presets", [stores](const Request&, Response& res) {
        // The first load creates the file, so a GET can fail on a write here too.
        answer_from_store(
            res, [&] { return stores->prompts.load(); }, "Failed to access prompt preset config",
            with_reason("提示词配置保存失败："));
    });
    frame.put("/api/prompt-presets", [stores](const Request& req, Response& res) {
        auto body = object_body(req);
        if (!body) return send_error(res, 400, "提示词配置格式无效");
        answer_from_store(
            res, [&] { return stores->prompts.save(*body); }, "Failed to access prompt preset config",
            with_reason("提示词配置保存失败："));
    });
    frame.post("/api/prompt-presets/reset", [stores](const Request& req, Response& res) {
        // An unreadable body has no scope, so it gets the answer for a wrong scope instead of one
        // of its own.
        json body = object_body(req).value_or(json::object());
        // Trimmed and lower-cased, so " Item " counts as item.
        std::string scope = lower_ascii(trimmed_text_of(member_or_null(body, "scope")).value_or(""));
        if (scope != "all" && scope != "item") return send_error(res, 400, "恢复范围无效");
        auto reset = [&] {
            if (scope == "all") return stores->prompts.save(default_prompt_preset_config());
            // A missing origin_name arrives as null, which names no default and ends in a 400.
            return stores->prompts.restore_default(member_or_null(body, "origin_name"));
        };
        answer_from_store(res, reset, "Failed to reset prompt preset config", with_reason("提示词配置恢复失败："));
    });
}

}  // namespace

void register_settings_routes(HttpFrame& frame, const std::filesystem::path& settings_dir) {
    // Each handler copies the pointer, which keeps the stores alive after this function returns.
    auto stores = std::make_shared<Stores>(settings_dir);
    register_notice_routes(frame, stores);
    register_header_text_routes(frame, stores);
    register_workspace_routes(frame, stores);
    register_prompt_preset_routes(frame, stores);
}

}  // namespace fotaro::settings
