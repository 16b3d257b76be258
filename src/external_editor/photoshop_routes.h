#pragma once
// The bridge's routes: GET/POST /api/photoshop/config, POST
// /api/photoshop/pick-path, POST /api/photoshop/open, GET
// /api/photoshop/status/<session_id> and POST /api/photoshop/close/<session_id>.
// Failures answer {"success": false, "message": text}.
#include <filesystem>
#include <optional>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::external_editor {

void register_photoshop_routes(HttpFrame& frame);

namespace detail {

// The editor the user picks in the main window's open dialog; none when
// cancelled, when the dialog fails (a WARNING) or without a main window.
std::optional<std::filesystem::path> choose_native_photoshop_path();

}  // namespace detail
}  // namespace fotaro::external_editor
