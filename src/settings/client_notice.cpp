#include "settings/client_notice.h"

#include "settings/field_rules.h"

namespace fotaro::settings {
namespace {

[[noreturn]] void refuse(const char* message) { throw ClientNoticeStateValidationError(message); }

}  // namespace

json default_client_notice_state() { return {{"version", CONFIG_VERSION}, {"acknowledged_revision", ""}}; }

std::string validate_acknowledged_revision(const json& value, bool allow_empty) {
    auto revision = trimmed_string(value);
    if (!revision) refuse("通知版本无效");
    if (revision->empty() && !allow_empty) refuse("通知版本不能为空");
    if (text_length(*revision) > MAX_REVISION_LENGTH) refuse("通知版本过长");
    for (char byte : *revision) {
        if (static_cast<unsigned char>(byte) < 0x20) refuse("通知版本无效");
    }
    return *revision;
}

json validate_client_notice_state(const json& value) {
    if (!value.is_object() || !is_config_version(member_or_null(value, "version"))) refuse("通知确认状态版本无效");
    std::string revision = validate_acknowledged_revision(member_or_null(value, "acknowledged_revision"), true);
    return {{"version", CONFIG_VERSION}, {"acknowledged_revision", revision}};
}

ClientNoticeStateStore::ClientNoticeStateStore(const std::filesystem::path& settings_dir, Logger& log)
    : file_(settings_dir / "client_notice_state.json", validate_client_notice_state, sorted_settings_text), log_(log) {}

json ClientNoticeStateStore::load() {
    std::lock_guard lock(file_.mutex());
    StoredContent main = file_.read(file_.path());
    if (main.state == ReadState::missing) return default_client_notice_state();
    if (main.state == ReadState::valid) return main.value;
    if (main.state == ReadState::invalid)
        log_.warning("Client notice acknowledgement state is invalid; trying backup");
    else
        log_.warning("Client notice acknowledgement state cannot be read; trying backup");

    StoredContent backup = file_.read(file_.backup_path());
    if (backup.state != ReadState::valid && main.failure) std::rethrow_exception(main.failure);
    switch (backup.state) {
        case ReadState::missing:
            log_.warning("Client notice acknowledgement backup is missing; using defaults");
            return default_client_notice_state();
        case ReadState::invalid:
            log_.warning("Client notice acknowledgement backup is invalid; using defaults");
            return default_client_notice_state();
        case ReadState::unreadable:
            std::rethrow_exception(backup.failure);
        case ReadState::valid:
            break;
    }
    try {
        file_.write(file_.path(), backup.value);
    } catch (const std::exception& error) {
        log_.warning(std::string("Unable to restore client notice acknowledgement state: ") + error.what());
    }
    return backup.value;
}

json ClientNoticeStateStore::save(const json& state) { return file_.save(state); }

}  // namespace fotaro::settings
