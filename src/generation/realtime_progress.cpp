#include "generation/realtime_progress.h"

#include "generation/json_fields.h"
#include "generation/progress_fields.h"

#include <algorithm>
#include <cmath>
#include <set>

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
        std::string node = clean_node_name(json_text(*member));
        if (!node.empty()) return node;
    }
    return clean_node_name(detail::extract_current_node(message));
}

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool is_control(std::string_view character) {
    const auto first = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return first < 0x20 || first == 0x7F || first >= 0x80;
    // U+0080..U+009F are C2 80..C2 9F.
    return character.size() == 2 && first == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
}

const std::set<std::string> COMFY_TYPES = {"status",
                                           "execution_start",
                                           "execution_cached",
                                           "executing",
                                           "progress",
                                           "executed",
                                           "execution_success",
                                           "execution_error",
                                           "execution_interrupted"};

}  // namespace

std::string clean_node_name(std::string_view name) {
    std::string kept;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size() && characters < MAX_NODE_NAME_CHARACTERS * 4;) {
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(name[i])), name.size() - i);
        const std::string_view character = name.substr(i, length);
        i += length;
        if (is_control(character)) continue;
        kept += character;
        ++characters;
    }
    kept = trim_blanks(kept);
    std::string cut;
    characters = 0;
    for (std::size_t i = 0; i < kept.size() && characters < MAX_NODE_NAME_CHARACTERS; ++characters) {
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(kept[i])), kept.size() - i);
        cut.append(kept, i, length);
        i += length;
    }
    return cut;
}

RealtimeMessageReader::RealtimeMessageReader(std::map<std::string, std::string> node_titles)
    : node_titles_(std::move(node_titles)) {}

std::string RealtimeMessageReader::node_label(const ordered_json& node) const {
    if (!(node.is_string() || node.is_number_integer())) return "";
    const std::string id = json_text(node);
    const auto title = node_titles_.find(id);
    return clean_node_name(title == node_titles_.end() || title->second.empty() ? id : title->second);
}

std::optional<RealtimeProgress> RealtimeMessageReader::read(std::string_view text) {
    if (text.size() > MAX_REALTIME_MESSAGE_BYTES) return {};
    JsonInput<ordered_json> input = read_json_input<ordered_json>(text);
    if (input.status != JsonInputStatus::object) return {};
    const ordered_json& message = input.value;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || !COMFY_TYPES.count(type->get<std::string>()) ||
        (message.contains("data") && !message["data"].is_object())) {
        return detail::normalize_realtime_progress(message);
    }
    const std::string kind = type->get<std::string>();
    const ordered_json data = message.value("data", ordered_json::object());
    const bool names_node = data.contains("node");
    const ordered_json node = data.value("node", ordered_json());
    const ordered_json value = data.value("value", ordered_json());
    const ordered_json max = data.value("max", ordered_json());
    if (kind == "executing" && names_node) {
        if (node.is_null()) {  // ComfyUI's end of the run
            run_ended_ = true;
            return RealtimeProgress{100, ""};
        }
        current_node_ = node_label(node);
        return RealtimeProgress{0, current_node_};
    }
    if (kind == "progress" && value.is_number() && max.is_number()) {
        if (!(max.get<double>() > 0)) return {};
        if (!node.is_null()) current_node_ = node_label(node);
        const double fraction = std::clamp(value.get<double>() / max.get<double>(), 0.0, 1.0);
        return RealtimeProgress{static_cast<int>(std::lround(fraction * 100)), current_node_};
    }
    if (kind == "executed" && names_node) {
        return RealtimeProgress{100, node.is_null() ? current_node_ : node_label(node)};
    }
    if (kind == "execution_success" || kind == "execution_error" || kind == "execution_interrupted") {
        run_ended_ = true;
        if (kind == "execution_success") return RealtimeProgress{100, ""};
        return {};
    }
    if (kind == "execution_start") return RealtimeProgress{0, ""};
    if (kind == "executing" || kind == "progress" || kind == "executed") {
        return detail::normalize_realtime_progress(message);  // a summary form under a ComfyUI name
    }
    return {};  // status, cached, error, interrupted: the state comes from polling
}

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
