#pragma once
// The header text of the interface with its font size and colour:
// header_text_settings.json in the settings folder.
#include "core/errors.h"
#include "core/logging.h"
#include "core/settings_file.h"

#include <filesystem>

namespace fotaro::settings {

class HeaderTextSettingsValidationError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

inline constexpr std::size_t MAX_TEXT_LENGTH = 200;
inline constexpr int MIN_FONT_SIZE = 10;
inline constexpr int MAX_FONT_SIZE = 36;
inline constexpr int DEFAULT_FONT_SIZE = 16;
inline constexpr const char* DEFAULT_COLOR = "#536985";

json default_header_text_settings();

// The normalised settings (exactly version, text, font_size, color); throws
// HeaderTextSettingsValidationError.
json validate_header_text_settings(const json& value);

// Safe to use from any thread.
class HeaderTextSettingsStore {
public:
    explicit HeaderTextSettingsStore(const std::filesystem::path& settings_dir, Logger& log = logger());

    // The stored settings, recovered from the backup when the file is damaged
    // (throws when that restore cannot be written); the defaults while there is
    // no file or when the backup cannot help either.
    json load();
    // Throws HeaderTextSettingsValidationError (nothing written) or a file-system error.
    json save(const json& settings);

private:
    SettingsFile file_;
    Logger& log_;
};

}  // namespace fotaro::settings
