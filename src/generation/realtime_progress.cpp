#include "generation/realtime_progress.h"

#include "generation/json_fields.h"
#include "generation/progress_fields.h"

#include <algorithm>

namespace fotaro {
namespace {

// Null, false, 0, empty text and empty containers count as missing.
bool is_missing(const ordered_json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0;
    return value.empty() || (value.is_string() && value.get<std::string>().empty());
}

// member, or fallback when member is missing.
const ordered_json& first_present(const ordered_json& message, const char* member, const char* fallback) {
    static const ordered_json none;
    const auto found = message.find(member);
    if (found != message.end() && !is_missing(*found)) return *found;
    const auto other = message.find(fallback);
    return other == message.end() ? none : *other;
}

// A node count: a number, a decimal text, or an array standing for its length.
std::optional<double> node_count(const ordered_json& value) {
    if (value.is_array()) return static_cast<double>(value.size());
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return {};
    return read_decimal_number(trim_blanks(value.get<std::string>()));
}

std::optional<int> percent_from_node_counts(const ordered_json& message) {
    const std::optional<double> completed = node_count(first_present(message, "completed_nodes", "completedNodes"));
    const std::optional<double> total = node_count(first_present(message, "total_nodes", "totalNodes"));
    if (!completed || *completed == 0 || !total || !(*total > 0)) return {};
    const int node_percent = detail::pick_first_percent(message, {"node_progress", "nodeProgress", "node_inner",
                                                                  "nodeInner", "currentNodeProgress"})
                                 .value_or(0);
    // Capped at the whole: a fraction just above 1 would otherwise read as 1%.
    const double fraction = std::min((*completed + node_percent / 100.0) / *total, 1.0);
    return detail::coerce_percent(ordered_json(fraction));
}

std::string named_node(const ordered_json& message) {
    for (const char* name : {"node_name", "nodeName", "current_node", "currentNode"}) {
        const auto member = message.find(name);
        if (member == message.end() || !(member->is_string() || member->is_number())) continue;
        std::string node = trim_blanks(json_text(*member));
        if (!node.empty()) return node;
    }
    return detail::extract_current_node(message);
}

}  // namespace

ordered_json RealtimeProgress::to_json() const {
    ordered_json record = {{"percent", percent}};
    if (!node_name.empty()) record["node_name"] = node_name;
    return record;
}

namespace detail {

std::optional<RealtimeProgress> normalize_realtime_progress(const ordered_json& message) {
    if (!message.is_object()) return {};
    std::optional<int> percent =
        pick_first_percent(message, {"percent", "totalPercent", "total_progress", "totalProgress", "progressPercent"});
    if (!percent) percent = percent_from_node_counts(message);
    if (!percent) return {};
    return RealtimeProgress{*percent, named_node(message)};
}

std::optional<RealtimeProgress> parse_realtime_progress_message(std::string_view text) {
    if (text.size() > MAX_REALTIME_MESSAGE_BYTES) return {};
    JsonInput<ordered_json> input = read_json_input<ordered_json>(text);
    if (input.status != JsonInputStatus::object) return {};
    return normalize_realtime_progress(input.value);
}

}  // namespace detail

std::optional<RealtimeProgress> read_stored_realtime_progress(const ordered_json& record) {
    std::optional<RealtimeProgress> progress = detail::normalize_realtime_progress(record);
    if (!progress) return {};
    const auto percent = record.find("percent");
    if (percent != record.end() && percent->is_number_integer() && *percent >= 0 && *percent <= 100)
        progress->percent = percent->get<int>();
    return progress;
}

}  // namespace fotaro
