#pragma once
// Which notice revision the user has acknowledged: client_notice_state.json in
// the settings folder, {"version": 1, "acknowledged_revision": text}.
#include "core/errors.h"
#include "core/logging.h"
#include "core/settings_file.h"

#include <filesystem>

namespace fotaro::settings {

class ClientNoticeStateValidationError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

inline constexpr std::size_t MAX_REVISION_LENGTH = 512;

json default_client_notice_state();

// The revision trimmed; empty only when allow_empty.
// Throws ClientNoticeStateValidationError.
std::string validate_acknowledged_revision(const json& value, bool allow_empty);

// The normalised state; throws ClientNoticeStateValidationError.
json validate_client_notice_state(const json& value);

// Safe to use from any thread.
class ClientNoticeStateStore {
public:
    explicit ClientNoticeStateStore(const std::filesystem::path& settings_dir, Logger& log = logger());

    // The stored state, recovered from the backup when the file is damaged;
    // the defaults while there is no file. Throws the read failure when the
    // file cannot be read and the backup cannot help.
    json load();
    // Throws ClientNoticeStateValidationError (nothing written) or a file-system error.
    json save(const json& state);

private:
    SettingsFile file_;
    Logger& log_;
};

}  // namespace fotaro::settings
