#pragma once
// The web interface's files: "/" and "/static/<path>". A static update's
// folder, when one is recorded, overrides the program's own static folder
// file by file. Every answer carries no-cache headers, so a static update
// shows at the next reload. Files are answered from memory while they stay
// unchanged on disk; paths with control characters are never found.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fotaro {

class HttpFrame;

using OptionalPath = std::optional<std::filesystem::path>;

void set_override_dir(OptionalPath dir);
OptionalPath get_override_dir();

// Where the active static update keeps its files; the update manager plugs in
// here. None unless a static update is active, and always none when
// FOTARO_DISABLE_STATIC_OVERRIDE is 1.
void set_active_static_dir_source(std::function<OptionalPath()> source);
OptionalPath effective_override_dir();
// The source's folder whatever FOTARO_DISABLE_STATIC_OVERRIDE says: backend
// patches follow the active static update even when its files are not served.
OptionalPath active_static_dir();

// Content type from the file name's extension.
std::string content_type_for(const std::filesystem::path& file);

// The file that /static/<relative> serves, or none.
OptionalPath find_static_file(const std::string& relative);

void register_static_routes(HttpFrame& frame);

}  // namespace fotaro
