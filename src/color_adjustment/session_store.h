#pragma once
// The colour editor's sessions: one per opened editor, held in memory only.
// A session refers to a source image inside the controlled folders and keeps
// the edit state the page last sent, the stored face-analysis record, an
// undo/redo history of edit states and the temporary preview files that belong
// to it. The store bounds the number of sessions (least recently used go
// first) and lets idle ones expire.
//
// Thread safety: every operation may be called from any thread; one recursive
// mutex guards the map and every session (checked by clang's -Wthread-safety).
// It is recursive because the discard hook runs under it and may call back
// into the store (source_in_use). Incoming JSON is checked and copied before
// the lock is taken, and everything handed out is a copy.
#include "color_adjustment/edit_records.h"  // JsonValue
#include "core/errors.h"
#include "core/mutex.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fotaro {

inline constexpr double DEFAULT_TTL_SECONDS = 1800;
inline constexpr int DEFAULT_MAX_SESSIONS = 32;
inline constexpr const char* SESSION_ID_PATTERN = "^[A-Za-z0-9_-]{32,64}$";
inline constexpr std::size_t MAX_RESULT_ID_CHARACTERS = 200;

inline constexpr const char* MESSAGE_SESSION_NOT_FOUND = "调色会话不存在";
inline constexpr const char* LABEL_EDIT_STATE = "编辑状态";
inline constexpr const char* LABEL_ANALYSIS = "分析结果";
inline constexpr const char* LABEL_SOURCE_FILE = "源文件";
inline constexpr const char* LABEL_PREVIEW_FILE = "预览文件";

// An unknown session identifier, or one that cannot be one. Not a validation
// error: the editor's routes answer it with 404.
class SessionNotFound : public std::runtime_error {
public:
    SessionNotFound() : std::runtime_error(MESSAGE_SESSION_NOT_FOUND) {}
};

struct ColorAdjustmentSession {
    std::string session_id;
    std::filesystem::path source_path;  // fully resolved
    std::string result_id;              // may be empty
    double created_at = 0;
    double updated_at = 0;              // the last use
    JsonValue edit_state;               // the document as the page sent it
    std::optional<JsonValue> analysis;  // none until an analysis ran
    std::vector<JsonValue> history;     // never empty
    std::size_t history_index = 0;
    std::set<std::filesystem::path> preview_files;
};

class ColorAdjustmentSessionStore {
public:
    using Clock = std::function<double()>;
    // Called, under the store's lock, with the source of a session that ended by
    // eviction or expiry, after the session left the map.
    using DiscardHook = std::function<void(const std::filesystem::path& source)>;

    // allowed_directories: a leading "~" stands for the home folder; each is
    // resolved now. Throws InvalidValue for no folder or a limit that is not
    // positive. The default clock is the wall clock in seconds.
    explicit ColorAdjustmentSessionStore(const std::vector<std::filesystem::path>& allowed_directories,
                                         double ttl_seconds = DEFAULT_TTL_SECONDS,
                                         int max_sessions = DEFAULT_MAX_SESSIONS, Clock clock = {});

    // The operations below throw SessionNotFound for an unknown or malformed
    // identifier and InvalidValue (Chinese message) for refused input; a
    // refusal leaves the store unchanged.

    // Evicts the least recently used sessions to make room. Null JSON counts as
    // an empty edit state.
    ColorAdjustmentSession create(const std::filesystem::path& source_path,
                                  const std::optional<std::string>& result_id = std::nullopt,
                                  const JsonValue& initial_edit_state = nullptr);
    ColorAdjustmentSession get(const std::string& session_id);
    std::filesystem::path source_path(const std::string& session_id);
    // The history response {editState, historyIndex, canUndo, canRedo}.
    JsonValue update_edit_state(const std::string& session_id, const JsonValue& edit_state, bool push_history = false);
    // The stored record, or {} when null cleared it.
    JsonValue update_analysis(const std::string& session_id, const JsonValue& analysis);
    std::filesystem::path register_preview_file(const std::string& session_id,
                                                const std::filesystem::path& preview_path);
    // Whether it was registered; the file stays on disk.
    bool unregister_preview_file(const std::string& session_id, const std::filesystem::path& preview_path);
    // Null JSON pushes the current edit state.
    JsonValue push_history(const std::string& session_id, const JsonValue& edit_state = nullptr);
    JsonValue undo(const std::string& session_id);
    JsonValue redo(const std::string& session_id);
    // {sessionId, resultId, sourcePath (the file name only), editState,
    //  analysis, createdAt, updatedAt, historyIndex, canUndo, canRedo}.
    JsonValue snapshot(const std::string& session_id);
    // False for an unknown identifier.
    bool remove(const std::string& session_id);
    // Ends every session idle for ttl_seconds or longer; gives how many.
    int purge_expired();

    // Whether a live session has this (resolved) source.
    bool source_in_use(const std::filesystem::path& source);
    void set_discard_hook(DiscardHook hook);
    double ttl_seconds() const { return ttl_seconds_; }
    std::size_t size();

private:
    // The helpers below work on sessions in the map, so they need the lock held.
    ColorAdjustmentSession& find(const std::string& session_id) REQUIRES(mutex_);
    void touch(ColorAdjustmentSession& session) REQUIRES(mutex_);
    JsonValue history_response(const ColorAdjustmentSession& session) const REQUIRES(mutex_);
    void discard(const std::string& session_id, bool call_hook) REQUIRES(mutex_);
    JsonValue step_history(const std::string& session_id, int step);
    JsonValue push_checked(const std::string& session_id, std::optional<JsonValue> edit_state);
    std::string new_session_id() const;

    // Set by the constructor, then only read: no lock needed.
    std::vector<std::filesystem::path> allowed_directories_;
    double ttl_seconds_;
    std::size_t max_sessions_;
    Clock clock_;

    RecursiveMutex mutex_;
    std::map<std::string, ColorAdjustmentSession> sessions_ GUARDED_BY(mutex_);
    DiscardHook discard_hook_ GUARDED_BY(mutex_);
};

namespace detail {

// A deep copy of an object value; null gives {}. Throws InvalidValue
// "{label}必须是对象" or "{label}包含不可序列化内容" (NaN, infinities).
JsonValue copy_json_mapping(const JsonValue& value, const std::string& label);
// The path with "~" expanded and links and ".." resolved, when it is an
// existing regular file in or below one of the folders. Throws InvalidValue
// "{label}无效" or "{label}必须位于受控目录内".
std::filesystem::path resolve_existing_file(const std::filesystem::path& value, const std::string& label,
                                            const std::vector<std::filesystem::path>& allowed_directories);
// A leading "~" expanded, then links and ".." resolved; none when that fails.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& value);

}  // namespace detail

}  // namespace fotaro
