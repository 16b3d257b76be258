#pragma once
// The user's RunningHub API keys, kept sealed in config.json: a list of named
// keys, one of them active. Every operation reads and opens the stored list
// again (nothing is cached), and every change is one read-modify-write of
// config.json under its process-wide lock, so concurrent changes never lose
// one another. The key values themselves never leave the service: the
// interface sees masked values only.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fotaro::generation {

using nlohmann::json;

inline constexpr const char* MESSAGE_KEY_NOT_FOUND = "API Key 不存在";
inline constexpr const char* MESSAGE_KEY_MISSING = "请输入 API Key";
inline constexpr const char* MESSAGE_KEY_LENGTH = "API Key 长度不正确";
inline constexpr std::size_t MIN_KEY_CHARACTERS = 10;
inline constexpr std::size_t MAX_KEY_CHARACTERS = 512;

// An id that names no stored key; routes answer it with 404.
class ApiKeyNotFound : public std::runtime_error {
public:
    ApiKeyNotFound() : std::runtime_error(MESSAGE_KEY_NOT_FOUND) {}
};

// The value without surrounding white space (Unicode blanks included). Throws
// InvalidValue when it is empty or not 10 to 512 characters long.
std::string validate_api_key(std::string_view value);
// "abcd***" for up to 10 characters, else "abcdef***wxyz"; empty for blank text.
std::string mask_api_key(std::string_view value);

// All operations below throw std::runtime_error when config.json is malformed
// or cannot be written, and write nothing when they throw. Stored keys that
// cannot be opened (sealed with another secret.key, or no usable secret.key at
// all) count as absent; the operations that write throw SealingKeyUnavailable
// (core/sealed_values.h) when no key can be had to seal with.

// The active key's value, else the first key's, else empty text.
std::string get_api_key();
bool has_api_key();
// Public items {id, name, masked, selected, created_at, updated_at} in stored
// order; with include_value each also carries apiKey, the plain value (for the
// service's own use only, never for an answer).
json list_api_keys(bool include_value = false);

// Appends a key (it becomes active when there was none) and gives its public
// item. Throws InvalidValue for a refused value.
json add_api_key(std::string_view value, std::string_view name = "");
// Renames and/or replaces the value; a name that trims to empty keeps the old
// one. Throws ApiKeyNotFound or InvalidValue.
json update_api_key(std::string_view id, const std::optional<std::string>& name,
                    const std::optional<std::string>& value);
// Throws ApiKeyNotFound. Deleting the active key makes the first remaining one active.
void delete_api_key(std::string_view id);
// Throws ApiKeyNotFound.
void select_api_key(std::string_view id);
// Replaces every stored key by this one, named "默认 Key". Throws InvalidValue.
void set_api_key(std::string_view value);

}  // namespace fotaro::generation
