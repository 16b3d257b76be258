#include "settings/header_text.h"

#include "settings/field_rules.h"

namespace fotaro::settings {
namespace {

[[noreturn]] void refuse(const char* message) { throw HeaderTextSettingsValidationError(message); }

}  // namespace

json default_header_text_settings() {
    return {{"version", CONFIG_VERSION}, {"text", ""}, {"font_size", DEFAULT_FONT_SIZE}, {"color", DEFAULT_COLOR}};
}

json validate_header_text_settings(const json& value) {
    if (!value.is_object() || !is_config_version(member_or_null(value, "version"))) refuse("顶部文字配置版本无效");
    auto text = trimmed_string(member_or_null(value, "text"));
    if (!text) refuse("顶部文字必须是文本");
    if (text_length(*text) > MAX_TEXT_LENGTH) refuse("顶部文字不能超过 200 个字符");
    json font_size = member_or_null(value, "font_size");
    // Only a JSON integer counts: 16.0 and true are refused.
    if (!font_size.is_number_integer() || font_size.get<std::int64_t>() < MIN_FONT_SIZE ||
        font_size.get<std::int64_t>() > MAX_FONT_SIZE) {
        refuse("字号必须是 10–36 之间的整数");
    }
    auto color = normalise_color(member_or_null(value, "color"));
    if (!color) refuse("颜色必须使用 #RRGGBB 格式");
    return {{"version", CONFIG_VERSION}, {"text", *text}, {"font_size", font_size.get<int>()}, {"color", *color}};
}

HeaderTextSettingsStore::HeaderTextSettingsStore(const std::filesystem::path& settings_dir, Logger& log)
    : file_(settings_dir / "header_text_settings.json", validate_header_text_settings, sorted_settings_text),
      log_(log) {}

json HeaderTextSettingsStore::load() {
    std::lock_guard lock(file_.mutex());
    StoredContent main = file_.read(file_.path());
    if (main.state == ReadState::missing) return default_header_text_settings();
    if (main.state == ReadState::valid) return main.value;
    log_.warning("Header text settings file is invalid; trying backup");
    StoredContent backup = file_.read(file_.backup_path());
    if (backup.state != ReadState::valid) {
        log_.warning("Header text settings backup is invalid; using defaults");
        return default_header_text_settings();
    }
    file_.write(file_.path(), backup.value);
    return backup.value;
}

json HeaderTextSettingsStore::save(const json& settings) { return file_.save(settings); }

}  // namespace fotaro::settings
