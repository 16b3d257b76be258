#pragma once
// The settings routes: notice acknowledgement, header text, workspace
// preferences and prompt presets. Failures answer {"error": text}.
#include <filesystem>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::settings {

// Makes the four stores on the files in settings_dir and registers their routes.
void register_settings_routes(HttpFrame& frame, const std::filesystem::path& settings_dir);

}  // namespace fotaro::settings
