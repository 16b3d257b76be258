#pragma once
// The library of prompt chips (name and prompt text) and the nine shown on the
// main screen: prompt_presets.json in the settings folder, with a built-in
// default library of 21 chips. A chip may derive from a default chip
// (origin_name), which can then be restored; an empty origin_name marks a chip
// of the user's own.
#include "core/errors.h"
#include "core/settings_file.h"

#include <filesystem>
#include <string>

namespace fotaro::settings {

class PromptPresetValidationError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

inline constexpr std::size_t MAX_NAME_LENGTH = 20;
inline constexpr std::size_t MAX_PROMPT_LENGTH = 2000;
inline constexpr std::size_t MAIN_SLOT_COUNT = 9;
// The chip selected at start-up; some chip must always derive from it.
inline constexpr const char* SMART_OPTIMIZATION_NAME = "智能优化";

extern const char* const SMART_OPTIMIZATION_PROMPT;

struct DefaultPrompt {
    const char* name;
    const char* prompt;
};
extern const DefaultPrompt DEFAULT_PROMPTS[21];
extern const char* const DEFAULT_MAIN_SLOTS[MAIN_SLOT_COUNT];

// {"version": 1, "presets": [{"name", "prompt", "origin_name"}...], "main_slots": [...]}
json default_prompt_preset_config();

// The normalised configuration; throws PromptPresetValidationError.
json validate_prompt_preset_config(const json& config);

// The configuration with the chip derived from that default put back to the
// default's name and prompt, and the main slots following it; throws
// PromptPresetValidationError.
json restore_default_prompt_preset(const json& config, const json& origin_name);

// Indented by two spaces, keys in the order version, presets, main_slots and
// name, prompt, origin_name; non-ASCII characters as themselves; lines ended by
// a line feed, and a final line feed.
std::string prompt_preset_text(const json& config);

// Safe to use from any thread.
class PromptPresetStore {
public:
    explicit PromptPresetStore(const std::filesystem::path& settings_dir);

    // The stored configuration; when the file cannot serve, the backup's, else
    // the default library, written to the file before it is answered (a failed
    // write throws). The first load therefore creates the file.
    json load();
    // Throws PromptPresetValidationError (nothing written) or a file-system error.
    json save(const json& config);
    // Saves the stored configuration with that default chip restored, as one
    // step, so that a concurrent save is never undone by it.
    json restore_default(const json& origin_name);

private:
    SettingsFile file_;
};

}  // namespace fotaro::settings
