#pragma once
// Reading RunningHub's refusals: the business error of a refused create, the
// searches for coins, codes and messages anywhere in an answer, and the texts
// the user sees for a failed task or a refused create.
#include "core/json_input.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace fotaro::generation {

// A definite refusal of a create request by RunningHub (an answer with a code
// other than 0). Every other failure of the client is a plain runtime_error.
class RunningHubAPIError : public std::runtime_error {
public:
    RunningHubAPIError(const std::string& message, ordered_json code, std::string api_message, ordered_json response)
        : std::runtime_error(message),
          code_(std::move(code)),
          api_message_(std::move(api_message)),
          response_(std::move(response)) {}
    // RunningHub's code as received.
    const ordered_json& code() const { return code_; }
    // RunningHub's msg as text, empty when absent.
    const std::string& api_message() const { return api_message_; }
    // The whole answer.
    const ordered_json& response() const { return response_; }

private:
    ordered_json code_;
    std::string api_message_;
    ordered_json response_;
};

// RunningHub's documented answer codes (its API error code reference) that the
// program treats apart.
inline constexpr int RH_CODE_INSTANCE_MAXED = 415;  // no dedicated instance free: wait
inline constexpr int RH_CODE_QUEUE_MAXED = 421;     // concurrency limit of the shared API: wait
inline constexpr const char* MESSAGE_KEY_REFUSED = "API Key 无效或已停用，请在密钥管理中检查";

// The code of an answer when it is present and not the number 0 (a refusal).
std::optional<ordered_json> rh_refusal_code(const ordered_json& answer);

// The code as a number, when it is one or a decimal text.
std::optional<long long> rh_code_number(const ordered_json& code);

// The user's advice for a documented code; empty for codes without one.
std::string rh_code_advice(const ordered_json& code);

// A refusal that the same request cannot overcome later (bad key, free user,
// unknown workflow, mismatched nodes, bad parameters, too large a file, no
// enterprise funds): retrying is pointless.
bool rh_code_is_permanent(const ordered_json& code);

// 415 and 421: the cloud has no free place now; the same create may pass later.
bool rh_code_means_wait(const ordered_json& code);

// The first coin amount of an answer (under coins, costCoins, consumeCoins,
// consume_coins or taskCostCoins, neither null nor empty text), as received.
std::optional<ordered_json> extract_consume_coins(const ordered_json& answer);

// The first error code (code or errorCode) that is not null, empty, 0, false or "0".
std::optional<ordered_json> extract_rh_error_code(const ordered_json& answer);

// The first error message, by name in this order: errorMessage, error,
// failedReason, reason, message, msg; objects and arrays as JSON text cut to
// 300 characters. Empty when there is none.
std::string extract_rh_error_message(const ordered_json& answer);

// The text of a failed task: the workflow node's own error report when the
// answer's data carries one, else the error message, else
// "RunningHub task failed: {status}"; " (code=…)" appended when a code is found.
std::string format_rh_task_failure_detail(const ordered_json& answer, const std::string& status = "FAILED");

// The text of a refused create; a full queue (code 421 or TASK_QUEUE_MAXED)
// has its own text.
std::string format_runninghub_business_error(const RunningHubAPIError& error);

// The value as JSON text with non-ASCII characters kept, cut to limit
// characters with "..." appended when longer.
std::string json_log_snippet(const ordered_json& value, std::size_t limit = 4000);

// The value as Python prints it in messages: text as it is, True/False, None,
// numbers and containers as JSON text.
std::string python_text(const ordered_json& value);

// The name of a value's kind in failure texts: dict, list, str, int, float, bool, NoneType.
std::string kind_name(const ordered_json& value);

// The first count characters of UTF-8 text, never cutting a character apart.
std::string first_characters(const std::string& text, std::size_t count);

}  // namespace fotaro::generation
