#pragma once
// config.json: one JSON object, two-space indented, non-ASCII written as is.
// Writers change their own keys and keep every other key (and the key order).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>

namespace fotaro {

using ordered_json = nlohmann::ordered_json;

// A few keys and settings: a larger file is taken as damaged, and never read
// past this bound.
inline constexpr std::size_t MAX_CONFIG_BYTES = 4u << 20;

// An absent file reads as {}. An unreadable, empty or malformed file, one
// larger than MAX_CONFIG_BYTES, one nested deeper than MAX_JSON_DEPTH or one
// that holds no object throws std::runtime_error (an internal error: the file
// is not the request's fault).
ordered_json load_config();
void save_config(const ordered_json& config);

// Read, change and write back under one process-wide lock, so two concurrent
// changes never lose one another.
void update_config(const std::function<void(ordered_json&)>& change);

}  // namespace fotaro
