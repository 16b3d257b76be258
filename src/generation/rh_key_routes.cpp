#include "generation/rh_key_routes.h"

#include "core/deployment.h"
#include "core/errors.h"
#include "core/http_frame.h"
#include "core/logging.h"
#include "core/sealed_values.h"
#include "generation/api_keys.h"
#include "generation/rh_account.h"

#include <functional>
#include <optional>
#include <string>

namespace fotaro::generation {
namespace {

const char* const MESSAGE_KEY_SAVED = "API Key 已保存（已加密）";

// A text member of a request body: none when absent or null; a member of
// another type is refused with refusal.
std::optional<std::string> optional_text(const json& body, const char* member, const char* refusal) {
    auto found = body.find(member);
    if (found == body.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw InvalidValue(refusal);
    return found->get<std::string>();
}

// The key value of a body: apiKey, or api_key when apiKey is absent or null.
std::optional<std::string> key_of(const json& body) {
    std::optional<std::string> value = optional_text(body, "apiKey", MESSAGE_KEY_MISSING);
    return value ? value : optional_text(body, "api_key", MESSAGE_KEY_MISSING);
}

// A name of another type than text is ignored, as an absent one.
std::optional<std::string> name_of(const json& body) {
    auto found = body.find("name");
    return found != body.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

json keys_answer() {
    json keys = list_api_keys();
    return {{"success", true}, {"hasKey", !keys.empty()}, {"keys", keys}};
}

// Runs a key operation and sends its answer, or the refusal in this routes' shape.
void answer(Response& res, const std::function<json()>& operation) {
    try {
        send_json(res, operation());
    } catch (const ApiKeyNotFound& error) {
        send_json(res, {{"success", false}, {"message", error.what()}}, 404);
    } catch (const InvalidValue& error) {
        send_json(res, {{"success", false}, {"message", error.what()}}, 400);
    } catch (const SealingKeyUnavailable& error) {
        logger().error("Cannot seal API keys: " + error.reason());
        send_json(res, {{"success", false}, {"message", error.what()}}, 500);
    }
}

std::string id_of(const Request& req) { return req.matches[1].str(); }

// Every key's balance, asked one after the other; a failing key fails alone.
json balances_answer() {
    json balances = json::array();
    for (json item : list_api_keys(true)) {
        std::string key = item["apiKey"];
        item.erase("apiKey");
        try {
            item["remainCoins"] = query_rh_account_balance(key);
            item["success"] = true;
        } catch (const std::exception& error) {
            item["remainCoins"] = nullptr;
            item["success"] = false;
            item["error"] = error.what();
        }
        item.erase("created_at");
        item.erase("updated_at");
        balances.push_back(std::move(item));
    }
    return {{"success", true}, {"balances", balances}};
}

void send_active_balance(Response& res) {
    std::string key = get_api_key();
    if (key.empty()) return send_json(res, {{"success", false}, {"error", MESSAGE_NO_KEY}}, 400);
    try {
        send_json(res, {{"success", true}, {"remainCoins", query_rh_account_balance(key)}});
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to query RunningHub account balance: ") + error.what());
        send_json(res, {{"success", false}, {"error", error.what()}}, 502);
    }
}

}  // namespace

void register_rh_key_routes(HttpFrame& frame) {
    frame.get("/api/rh-keys", [](const Request&, Response& res) { answer(res, keys_answer); });
    frame.get("/api/rh-keys/balances", [](const Request&, Response& res) { send_json(res, balances_answer()); });
    frame.get("/api/account-balance", [](const Request&, Response& res) { send_active_balance(res); });
    frame.post("/api/rh-keys", [](const Request& req, Response& res) {
        answer(res, [&] {
            json body = read_json_body(req);
            json key = add_api_key(key_of(body).value_or(""), name_of(body).value_or(""));
            json result = keys_answer();
            result["key"] = std::move(key);
            return result;
        });
    });
    frame.put("/api/rh-keys/([^/]+)", [](const Request& req, Response& res) {
        answer(res, [&] {
            json body = read_json_body(req);
            update_api_key(id_of(req), name_of(body), key_of(body));
            return keys_answer();
        });
    });
    frame.del("/api/rh-keys/([^/]+)", [](const Request& req, Response& res) {
        answer(res, [&] {
            delete_api_key(id_of(req));
            return keys_answer();
        });
    });
    frame.post("/api/rh-keys/([^/]+)/select", [](const Request& req, Response& res) {
        answer(res, [&] {
            select_api_key(id_of(req));
            return keys_answer();
        });
    });
    frame.get("/api/config", [](const Request&, Response& res) {
        const DeploymentSettings deployment = deployment_settings();
        // The interface hides what needs a page or server the deployment leaves empty.
        send_json(res,
                  {{"hasKey", !list_api_keys().empty()},
                   {"checkinConfigured", !deployment.checkin_page_url.empty() || !deployment.admin_server_url.empty()},
                   {"tutorialConfigured", !deployment.key_tutorial_url.empty()},
                   {"adminConfigured", !deployment.admin_server_url.empty()}});
    });
    frame.post("/api/config", [](const Request& req, Response& res) {
        answer(res, [&] {
            set_api_key(key_of(read_json_body(req)).value_or(""));
            return json{{"success", true}, {"message", MESSAGE_KEY_SAVED}};
        });
    });
}

}  // namespace fotaro::generation
