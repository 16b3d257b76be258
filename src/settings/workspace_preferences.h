#pragma once
// The print-sheet screen's preferences (custom background colours, paper,
// photo gap, guide lines): workspace_preferences.json in the settings folder.
#include "core/errors.h"
#include "core/logging.h"
#include "core/settings_file.h"

#include <filesystem>

namespace fotaro::settings {

class WorkspacePreferencesValidationError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

inline constexpr std::size_t MAX_COLOR_ENTRIES = 100;
inline constexpr std::size_t MAX_COLOR_NAME_LENGTH = 80;
inline constexpr double GAP_MIN_MM = 0;
inline constexpr double GAP_MAX_MM = 5;
inline constexpr const char* PAPER_SIZES[] = {"A4", "A5", "5寸", "6寸", "7寸", "8寸", "自定义"};
inline constexpr const char* GUIDE_STYLES[] = {"full", "corners"};

json default_workspace_preferences();

// The normalised preferences (the eight fields only; a missing field takes its
// default); throws WorkspacePreferencesValidationError.
json validate_workspace_preferences(const json& value);

// Safe to use from any thread.
class WorkspacePreferencesStore {
public:
    explicit WorkspacePreferencesStore(const std::filesystem::path& settings_dir, Logger& log = logger());

    // The stored preferences, recovered from the backup when the file is
    // damaged (throws when that restore cannot be written); the defaults while
    // there is no file or when the backup cannot help either.
    json load();
    // The payload's fields laid over the defaults (null counts as empty).
    json save(const json& payload);
    // The payload's fields laid over the stored preferences, as one step:
    // concurrent patches of different fields all survive.
    json patch(const json& payload);

private:
    SettingsFile file_;
    Logger& log_;
};

}  // namespace fotaro::settings
