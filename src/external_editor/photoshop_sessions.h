#pragma once
// Watch sessions: an image opened in the editor, watched for saves. Sessions
// live in one process-wide table under one lock, held only to look a session
// up or update it; file and process checks run outside it. All functions are
// safe to call from any thread.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace fotaro::external_editor {

// A session whose editor has not been seen running for this long (on the
// monotonic clock) reports itself expired.
inline constexpr double MAX_SESSION_AGE_SECONDS = 7200;
// The longest the process list is read for one status answer.
inline constexpr int PROCESS_LIST_TIME_LIMIT_MS = 5000;

inline constexpr const char* MESSAGE_SESSION_MISSING = "Photoshop 监视会话不存在";
inline constexpr const char* MESSAGE_SESSION_EXPIRED = "Photoshop 监视会话已超时";

// How long a changed file must keep its size and time before its save is
// taken (an editor rewrites a large PNG in place over most of a second).
inline constexpr double SAVE_SETTLE_SECONDS = 1.0;
// Where the editor's working copies live (inside cache/, so that the editor's
// backup files, such as Krita's "name.png~", never land in results/).
inline constexpr const char* EDITING_FOLDER = "editing";
// In the log folder: what the editors print (they never write into the program's own output).
inline constexpr const char* EDITOR_LOG_NAME = "external_editor.log";

// Starts the editor (no shell, not waited for) on a working copy of the image
// made in cache/editing/, and opens a session watching that copy: the image
// itself is never handed over, so it stays as it was. Only a result image is
// ever copied: throws InvalidValue when editor_image_argument
// (photoshop_images.h) refuses it, or when the editor fails the path test
// (photoshop_paths.h); std::runtime_error when the copy cannot be made or the
// editor cannot be started. Gives the session id.
std::string start_photoshop_session(const std::filesystem::path& image, const std::filesystem::path& editor);

// The working copy the session's editor was given ("" for no such session).
std::filesystem::path photoshop_session_file(const std::string& session_id);

// {"changed", "version" (modification time in ns of the last save taken),
// "process_exited", "expired": false}; with "changed": true also "url", the
// address of a new result file in results/ holding that save (its name carries
// a digest of the content, so each save has an address of its own) and
// "saves", how many were taken. A save is taken once the working copy has
// kept its size and time for SAVE_SETTLE_SECONDS (seen by two answers) and
// holds a whole image; "settling": true while one waits. Each save is
// reported once; for a missing or expired session {"changed": false,
// "expired": true, "message"}. A session expires MAX_SESSION_AGE_SECONDS
// after the editor was last seen running. "project_saved": true while an
// editor's project file (.xcf, .kra) of the copy's name lies beside it: the
// user saved in the editor's own format, which never comes back.
nlohmann::json status_photoshop_session(const std::string& session_id);

// Forgets the session (nothing happens when there is none). The editor is not
// touched; once it has ended, its working copy, backup and project files go.
void close_photoshop_session(const std::string& session_id);

}  // namespace fotaro::external_editor
