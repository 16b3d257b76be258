#include "generation/rh_account.h"

#include "core/deployment.h"
#include "core/json_input.h"
#include "core/outbound_http.h"
#include "core/public_url.h"
#include "core/text.h"
#include "generation/api_keys.h"

#include <chrono>
#include <stdexcept>

namespace fotaro::generation {
namespace {

constexpr std::chrono::seconds ACCOUNT_TIMEOUT{15};

// The name of an answer's kind in failure texts: list, str, int, float, bool, NoneType.
std::string kind_name(const json& value) {
    switch (value.type()) {
        case json::value_t::array:
            return "list";
        case json::value_t::string:
            return "str";
        case json::value_t::boolean:
            return "bool";
        case json::value_t::number_float:
            return "float";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "int";
        case json::value_t::null:
            return "NoneType";
        default:
            return "dict";
    }
}

// The first count characters of text, never cutting a UTF-8 sequence.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
    }
    return text;
}

std::string read_answer(HttpResponse& response) {
    std::string body;
    while (true) {
        std::string chunk = response.read(64 * 1024);
        if (chunk.empty()) return body;
        body += chunk;
        if (body.size() > MAX_ACCOUNT_ANSWER_BYTES) throw std::runtime_error("RunningHub 账户状态返回内容过大");
    }
}

json post_account_status(const std::string& key) {
    PublicHttpsTarget target =
        check_public_https_url(deployment_settings().runninghub_base_url + "/uc/openapi/accountStatus");
    HttpRequest request;
    request.method = "POST";
    request.url = target.url;
    request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    request.body = json{{"apikey", key}}.dump();
    request.timeout = ACCOUNT_TIMEOUT;
    request.pinned_addresses = target.addresses;
    HttpResponse response = create_session(false).send(request);
    response.raise_for_status();
    JsonInput<json> answer = read_json_input<json>(read_answer(response));
    if (!answer.well_formed()) throw std::runtime_error("RunningHub 账户状态返回无法解析: " + answer.problem);
    return std::move(answer.value);
}

std::string amount_text(const json& amount) { return amount.is_string() ? amount.get<std::string>() : amount.dump(); }

}  // namespace

std::string query_rh_account_balance(std::string_view key) {
    std::string used = std::string(trim_white_space(key));
    if (used.empty()) used = get_api_key();
    if (used.empty()) throw std::runtime_error(MESSAGE_NO_KEY);
    json answer = post_account_status(used);
    if (!answer.is_object()) throw std::runtime_error("RunningHub 账户状态返回非预期格式 " + kind_name(answer));
    if (answer.contains("remainCoins")) return amount_text(answer["remainCoins"]);
    auto data = answer.find("data");
    if (data != answer.end() && data->is_object() && data->contains("remainCoins"))
        return amount_text((*data)["remainCoins"]);
    throw std::runtime_error("RunningHub 未返回 remainCoins。响应: " + first_characters(answer.dump(), 300));
}

}  // namespace fotaro::generation
