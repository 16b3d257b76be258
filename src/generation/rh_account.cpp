#include "generation/rh_account.h"

#include "core/text.h"
#include "generation/api_keys.h"
#include "generation/rh_answers.h"
#include "generation/rh_openapi.h"

#include <stdexcept>

namespace fotaro::generation {
namespace {

std::string amount_text(const ordered_json& amount) {
    return amount.is_string() ? amount.get<std::string>() : amount.dump();
}

}  // namespace

std::string query_rh_account_balance(std::string_view key) {
    std::string used = std::string(trim_white_space(key));
    if (used.empty()) used = get_api_key();
    if (used.empty()) throw std::runtime_error(MESSAGE_NO_KEY);
    const ordered_json answer =
        post_to_rh({"/uc/openapi/accountStatus", "RunningHub 账户状态", used, ordered_json{{"apikey", used}}.dump(),
                    std::nullopt, rh_timeout(RH_QUERY_TIMEOUT)});
    if (!answer.is_object()) throw std::runtime_error("RunningHub 账户状态返回非预期格式 " + kind_name(answer));
    // A refused key (revoked, free user) gets advice, not the answer's JSON.
    if (const auto code = rh_refusal_code(answer)) {
        const std::string advice = rh_code_advice(*code);
        if (!advice.empty()) throw std::runtime_error(advice + " (RunningHub code=" + python_text(*code) + ")");
    }
    if (answer.contains("remainCoins")) return amount_text(answer.at("remainCoins"));
    auto data = answer.find("data");
    if (data != answer.end() && data->is_object() && data->contains("remainCoins"))
        return amount_text(data->at("remainCoins"));
    throw std::runtime_error("RunningHub 未返回 remainCoins。响应: " +
                             first_characters(json_log_snippet(answer, std::string::npos), 300));
}

}  // namespace fotaro::generation
