#include "settings/workspace_preferences.h"

#include "settings/field_rules.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace fotaro::settings {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw WorkspacePreferencesValidationError(message); }

// A member that is missing or null takes the default.
json member_or_default(const json& object, const char* key) {
    json value = member_or_null(object, key);
    return value.is_null() ? default_workspace_preferences()[key] : value;
}

// Any value is taken as text, so null or 5 is simply not a paper size.
std::string paper_size(const json& value) {
    json raw = value.contains("paper_size") ? value["paper_size"] : default_workspace_preferences()["paper_size"];
    auto text = trimmed_text_of(raw);
    if (!text || std::find(std::begin(PAPER_SIZES), std::end(PAPER_SIZES), *text) == std::end(PAPER_SIZES)) {
        refuse("纸张大小无效");
    }
    return *text;
}

// Entries keep name and upper-cased colour; a colour seen earlier is dropped.
json color_list(const json& value, const char* key, const std::string& field) {
    json list = member_or_null(value, key);
    if (list.is_null()) return json::array();
    std::string message = field + "格式无效";
    if (!list.is_array() || list.size() > MAX_COLOR_ENTRIES) refuse(message);
    json entries = json::array();
    std::set<std::string> seen;
    for (const json& entry : list) {
        if (!entry.is_object()) refuse(message);
        auto name = trimmed_text_of(member_or_null(entry, "name"));
        if (!name || name->empty() || text_length(*name) > MAX_COLOR_NAME_LENGTH) refuse(message);
        auto color = normalise_color(member_or_null(entry, "color"));
        if (!color) refuse(message);
        if (seen.insert(*color).second) entries.push_back({{"name", *name}, {"color", *color}});
    }
    return entries;
}

json custom_paper(const json& value) {
    json paper = member_or_default(value, "custom_paper");
    if (!paper.is_object()) refuse("自定义纸张格式无效");
    auto w = number_of(member_or_null(paper, "w"), true);
    auto h = number_of(member_or_null(paper, "h"), true);
    if (!w || !h) refuse("自定义纸张格式无效");
    auto in_range = [](double mm) { return mm >= 50 && mm <= 500; };  // false for NaN
    if (!in_range(*w) || !in_range(*h)) refuse("自定义纸张需为 50–500 mm");
    return {{"w", stored_number(*w)}, {"h", stored_number(*h)}};
}

json gap_mm(const json& value) {
    if (!value.contains("gap_mm")) return default_workspace_preferences()["gap_mm"];
    auto gap = number_of(value["gap_mm"], true);
    if (!gap) refuse("照片间距格式无效");
    if (!std::isfinite(*gap) || *gap < GAP_MIN_MM || *gap > GAP_MAX_MM) refuse("照片间距需为 0–5 mm");
    return stored_number(*gap);
}

std::string guide_color(const json& value) {
    auto color = normalise_color(member_or_default(value, "guide_color"));
    if (!color) refuse("角线颜色格式无效");
    return *color;
}

std::string guide_style(const json& value) {
    json style = member_or_default(value, "guide_style");
    if (!style.is_string() || std::find(std::begin(GUIDE_STYLES), std::end(GUIDE_STYLES), style.get<std::string>()) ==
                                  std::end(GUIDE_STYLES)) {
        refuse("角线样式无效");
    }
    return style.get<std::string>();
}

// The payload's top-level members over base; nested objects are replaced whole.
json laid_over(json base, const json& payload) {
    for (const auto& [key, member] : payload.items()) base[key] = member;
    return base;
}

}  // namespace

json default_workspace_preferences() {
    return {{"version", CONFIG_VERSION},
            {"custom_bg_colors", json::array()},
            {"custom_bg_color2_colors", json::array()},
            {"paper_size", "5寸"},
            {"custom_paper", {{"w", 127}, {"h", 89}}},
            {"gap_mm", 0},
            {"guide_color", "#D1D5DB"},
            {"guide_style", "full"}};
}

json validate_workspace_preferences(const json& value) {
    if (!value.is_object() || !is_config_version(member_or_null(value, "version"))) refuse("工作区设置版本无效");
    json preferences = {{"version", CONFIG_VERSION}, {"paper_size", paper_size(value)}};
    preferences["custom_bg_colors"] = color_list(value, "custom_bg_colors", "背景颜色");
    preferences["custom_bg_color2_colors"] = color_list(value, "custom_bg_color2_colors", "渐变辅色");
    preferences["custom_paper"] = custom_paper(value);
    preferences["gap_mm"] = gap_mm(value);
    preferences["guide_color"] = guide_color(value);
    preferences["guide_style"] = guide_style(value);
    return preferences;
}

WorkspacePreferencesStore::WorkspacePreferencesStore(const std::filesystem::path& settings_dir, Logger& log)
    : file_(settings_dir / "workspace_preferences.json", validate_workspace_preferences, sorted_settings_text),
      log_(log) {}

json WorkspacePreferencesStore::load() {
    std::lock_guard lock(file_.mutex());
    StoredContent main = file_.read(file_.path());
    if (main.state == ReadState::missing) return default_workspace_preferences();
    if (main.state == ReadState::valid) return main.value;
    log_.warning("Workspace preferences are invalid; trying backup");
    StoredContent backup = file_.read(file_.backup_path());
    if (backup.state != ReadState::valid) return default_workspace_preferences();
    file_.write(file_.path(), backup.value);
    return backup.value;
}

json WorkspacePreferencesStore::save(const json& payload) {
    if (!payload.is_null() && !payload.is_object()) refuse("工作区设置格式无效");
    return file_.save(laid_over(default_workspace_preferences(), payload.is_null() ? json::object() : payload));
}

json WorkspacePreferencesStore::patch(const json& payload) {
    if (!payload.is_object()) refuse("工作区设置格式无效");
    std::lock_guard lock(file_.mutex());
    return file_.save(laid_over(load(), payload));
}

}  // namespace fotaro::settings
