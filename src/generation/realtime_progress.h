#pragma once
// Progress pushed by RunningHub's realtime channel while a task runs: a
// percentage, given outright or as counts of finished workflow nodes, and the
// name of the node at work.
#include "core/json_input.h"

#include <cstddef>
#include <map>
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

// Longest node name kept, in characters; control characters are removed.
inline constexpr std::size_t MAX_NODE_NAME_CHARACTERS = 64;

// A node name as stored: control characters (C0, DEL, C1) removed, blanks
// trimmed, cut to MAX_NODE_NAME_CHARACTERS characters without splitting one.
std::string clean_node_name(std::string_view name);

// Reads the ComfyUI-style messages a workflow run emits on the channel, which
// need what came before: status, execution_start, executing {node},
// progress {value, max, node}, executed {node}, execution_success and
// execution_error. The percentage is the node's own progress (value / max);
// node ids are named by the workflow's titles when given. Messages of other
// forms are read as parse_realtime_progress_message does. One per connection
// or task; not thread-safe.
class RealtimeMessageReader {
public:
    // node id -> title from the workflow's API JSON (_meta.title), may be empty.
    explicit RealtimeMessageReader(std::map<std::string, std::string> node_titles = {});

    std::optional<RealtimeProgress> read(std::string_view text);
    // The run has ended (execution_success, execution_error, or executing with no node).
    bool run_ended() const { return run_ended_; }

private:
    std::string node_label(const ordered_json& node) const;

    std::map<std::string, std::string> node_titles_;
    std::string current_node_;  // label of the node at work
    bool run_ended_ = false;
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
