#pragma once
// The RunningHub account query: the remaining coins of the account a key
// belongs to. Each call opens its own outbound session (direct, no proxy) to
// the deployment's RunningHub address, checked as a public HTTPS address and
// pinned to the addresses it resolved to.
#include <string>
#include <string_view>

namespace fotaro::generation {

inline constexpr const char* MESSAGE_NO_KEY = "未配置 API Key";

// The remaining coins as text (a number in its shortest decimal form). An
// empty key means the active key of the key store. Every failure (no key, a
// refused address, transport, HTTP status, an answer of another shape) throws
// std::runtime_error with a text for the user, never InvalidValue.
std::string query_rh_account_balance(std::string_view key = "");

}  // namespace fotaro::generation
