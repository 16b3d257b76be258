#pragma once
// Progress pushed by RunningHub's realtime channel while a task runs: a
// percentage, given outright or as counts of finished workflow nodes, and the
// name of the node at work.
#include "core/json_input.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fotaro {

// Longest realtime message read; the listener refuses longer ones while
// receiving, and the parser below ignores them.
inline constexpr std::size_t MAX_REALTIME_MESSAGE_BYTES = 1024 * 1024;

// The record kept in a task while it runs: {"percent": 0-100, "node_name": text},
// node_name only when the message named a node.
struct RealtimeProgress {
    int percent = 0;
    std::string node_name;  // trimmed; empty when no node was named

    ordered_json to_json() const;
};

namespace detail {

// Reads a decoded realtime message, or a stored record again; nothing for a
// value that is not an object or gives no percentage. The percentage is
// percent/totalPercent/total_progress/totalProgress/progressPercent (top level,
// then in `data`), else (completed nodes + the node's own progress) / total
// nodes, where an array counts as its length and no or zero completed nodes
// give nothing.
std::optional<RealtimeProgress> normalize_realtime_progress(const ordered_json& message);

// A received text message: JSON, then as above. Malformed, too deep or longer
// than MAX_REALTIME_MESSAGE_BYTES gives nothing.
std::optional<RealtimeProgress> parse_realtime_progress_message(std::string_view text);

}  // namespace detail

// A record stored by the listener, read back: like a message, except that an
// integer percent from 0 to 100 is already a percentage (a stored 1 stays 1).
std::optional<RealtimeProgress> read_stored_realtime_progress(const ordered_json& record);

}  // namespace fotaro
