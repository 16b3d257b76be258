#pragma once
// Watch sessions: an image opened in the editor, watched for saves. Sessions
// live in one process-wide table under one lock, held only to look a session
// up or update it; file and process checks run outside it. All functions are
// safe to call from any thread.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace fotaro::external_editor {

// A session older than this (on the monotonic clock) reports itself expired.
inline constexpr double MAX_SESSION_AGE_SECONDS = 7200;
// The longest the process list is read for one status answer.
inline constexpr int PROCESS_LIST_TIME_LIMIT_MS = 5000;

inline constexpr const char* MESSAGE_SESSION_MISSING = "Photoshop 监视会话不存在";
inline constexpr const char* MESSAGE_SESSION_EXPIRED = "Photoshop 监视会话已超时";

// Starts the editor on the image (no shell, not waited for) and opens a
// session watching the image. Only a result image is ever handed over: throws
// InvalidValue when editor_image_argument (photoshop_images.h) refuses it, or
// when the editor fails the path test (photoshop_paths.h); std::runtime_error
// when the image cannot be read or the editor cannot be started. Gives the
// session id.
std::string start_photoshop_session(const std::filesystem::path& image, const std::filesystem::path& editor);

// {"changed", "version" (modification time in ns, the last seen one when the
// file cannot be read), "process_exited", "expired": false}, each save
// reported once; for a missing or expired session {"changed": false,
// "expired": true, "message"}.
nlohmann::json status_photoshop_session(const std::string& session_id);

// Forgets the session (nothing happens when there is none). The editor is not touched.
void close_photoshop_session(const std::string& session_id);

}  // namespace fotaro::external_editor
