#include "color_adjustment/session_store.h"

#include "core/base64.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/storage.h"
#include "core/text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <tuple>

namespace fotaro {
namespace fs = std::filesystem;

namespace {

const char* const MESSAGE_NO_DIRECTORY = "必须配置至少一个受控目录";
const char* const MESSAGE_BAD_TTL = "会话有效期必须大于 0";
const char* const MESSAGE_BAD_MAX_SESSIONS = "会话数量上限必须大于 0";
const char* const MESSAGE_BAD_RESULT_ID = "结果标识无效";
const char* const MESSAGE_PREVIEW_IS_SOURCE = "预览文件不能覆盖源文件";
const std::size_t SESSION_ID_BYTES = 32;

bool is_session_id(const std::string& text) {
    static const std::regex pattern(SESSION_ID_PATTERN);
    return std::regex_match(text, pattern);
}

// True when no number anywhere in the value is NaN or infinite. Walks without
// recursion: the value may come from anywhere.
bool all_numbers_finite(const JsonValue& value) {
    std::vector<const JsonValue*> pending{&value};
    while (!pending.empty()) {
        const JsonValue* item = pending.back();
        pending.pop_back();
        if (item->is_number_float() && !std::isfinite(item->get<double>())) return false;
        if (item->is_structured()) {
            for (const JsonValue& child : *item) pending.push_back(&child);
        }
    }
    return true;
}

std::string normalise_result_id(const std::optional<std::string>& value) {
    if (!value) return "";
    const std::string text(trim_white_space(*value));
    const std::size_t length = is_valid_utf8(text) ? count_code_points(text) : text.size();
    if (length > MAX_RESULT_ID_CHARACTERS) throw InvalidValue(MESSAGE_BAD_RESULT_ID);
    for (unsigned char c : text) {
        if (c < 32) throw InvalidValue(MESSAGE_BAD_RESULT_ID);
    }
    return text;
}

fs::path expand_home(const fs::path& value) {
    const std::string text = value.string();
    if (text.empty() || text[0] != '~') return value;
    if (text.size() > 1 && text[1] != '/') return value;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return value;
    return fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
}

}  // namespace

namespace detail {

JsonValue copy_json_mapping(const JsonValue& value, const std::string& label) {
    if (value.is_null()) return JsonValue::object();
    if (!value.is_object()) throw InvalidValue(label + "必须是对象");
    if (!all_numbers_finite(value)) throw InvalidValue(label + "包含不可序列化内容");
    return value;
}

std::optional<fs::path> resolve_path(const fs::path& value) {
    if (value.empty() || value.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(expand_home(value), error), error);
    if (error) return std::nullopt;
    return resolved;
}

fs::path resolve_existing_file(const fs::path& value, const std::string& label,
                               const std::vector<fs::path>& allowed_directories) {
    const std::optional<fs::path> resolved = resolve_path(value);
    if (!resolved) throw InvalidValue(label + "无效");
    std::error_code error;
    bool inside = false;
    for (const fs::path& dir : allowed_directories) inside = inside || is_within(*resolved, dir);
    if (!inside || !fs::is_regular_file(*resolved, error)) throw InvalidValue(label + "必须位于受控目录内");
    return *resolved;
}

}  // namespace detail

ColorAdjustmentSessionStore::ColorAdjustmentSessionStore(const std::vector<fs::path>& allowed_directories,
                                                         double ttl_seconds, int max_sessions, Clock clock)
    : ttl_seconds_(ttl_seconds), clock_(clock ? std::move(clock) : Clock(clock::now_seconds)) {
    if (allowed_directories.empty()) throw InvalidValue(MESSAGE_NO_DIRECTORY);
    if (!(ttl_seconds > 0)) throw InvalidValue(MESSAGE_BAD_TTL);
    if (max_sessions <= 0) throw InvalidValue(MESSAGE_BAD_MAX_SESSIONS);
    max_sessions_ = static_cast<std::size_t>(max_sessions);
    for (const fs::path& dir : allowed_directories) {
        const std::optional<fs::path> resolved = detail::resolve_path(dir);
        if (!resolved) throw InvalidValue(MESSAGE_NO_DIRECTORY);
        allowed_directories_.push_back(*resolved);
    }
}

ColorAdjustmentSession ColorAdjustmentSessionStore::create(const fs::path& source_path,
                                                           const std::optional<std::string>& result_id,
                                                           const JsonValue& initial_edit_state) {
    fs::path source = detail::resolve_existing_file(source_path, LABEL_SOURCE_FILE, allowed_directories_);
    JsonValue edit_state = detail::copy_json_mapping(initial_edit_state, LABEL_EDIT_STATE);
    std::string result = normalise_result_id(result_id);

    RecursiveMutexLock lock(mutex_);
    while (!sessions_.empty() && sessions_.size() >= max_sessions_) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            const ColorAdjustmentSession& s = it->second;
            const ColorAdjustmentSession& o = oldest->second;
            if (std::tie(s.updated_at, s.created_at, s.session_id) <
                std::tie(o.updated_at, o.created_at, o.session_id)) {
                oldest = it;
            }
        }
        discard(oldest->first, true);
    }
    std::string id = new_session_id();
    while (sessions_.count(id) != 0) id = new_session_id();
    const double now = clock_();
    ColorAdjustmentSession session{id,         std::move(source), std::move(result), now, now,
                                   edit_state, std::nullopt,      {edit_state},      0,   {}};
    sessions_.emplace(id, session);
    return session;
}

ColorAdjustmentSession ColorAdjustmentSessionStore::get(const std::string& session_id) {
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    touch(session);
    return session;
}

fs::path ColorAdjustmentSessionStore::source_path(const std::string& session_id) {
    RecursiveMutexLock lock(mutex_);
    return find(session_id).source_path;
}

JsonValue ColorAdjustmentSessionStore::update_edit_state(const std::string& session_id, const JsonValue& edit_state,
                                                         bool push_history) {
    JsonValue copy = detail::copy_json_mapping(edit_state, LABEL_EDIT_STATE);
    if (push_history) return push_checked(session_id, std::move(copy));
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    session.edit_state = std::move(copy);
    touch(session);
    return history_response(session);
}

JsonValue ColorAdjustmentSessionStore::update_analysis(const std::string& session_id, const JsonValue& analysis) {
    std::optional<JsonValue> copy;
    if (!analysis.is_null()) copy = detail::copy_json_mapping(analysis, LABEL_ANALYSIS);
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    session.analysis = copy;
    touch(session);
    return copy ? *copy : JsonValue::object();
}

fs::path ColorAdjustmentSessionStore::register_preview_file(const std::string& session_id,
                                                            const fs::path& preview_path) {
    fs::path preview = detail::resolve_existing_file(preview_path, LABEL_PREVIEW_FILE, allowed_directories_);
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    if (preview == session.source_path) throw InvalidValue(MESSAGE_PREVIEW_IS_SOURCE);
    session.preview_files.insert(preview);
    touch(session);
    return preview;
}

bool ColorAdjustmentSessionStore::unregister_preview_file(const std::string& session_id, const fs::path& preview_path) {
    const std::optional<fs::path> preview = detail::resolve_path(preview_path);
    if (!preview) return false;
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    const bool registered = session.preview_files.erase(*preview) != 0;
    touch(session);
    return registered;
}

JsonValue ColorAdjustmentSessionStore::push_history(const std::string& session_id, const JsonValue& edit_state) {
    if (edit_state.is_null()) return push_checked(session_id, std::nullopt);
    return push_checked(session_id, detail::copy_json_mapping(edit_state, LABEL_EDIT_STATE));
}

JsonValue ColorAdjustmentSessionStore::push_checked(const std::string& session_id,
                                                    std::optional<JsonValue> edit_state) {
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    if (edit_state) session.edit_state = std::move(*edit_state);
    if (session.edit_state != session.history[session.history_index]) {
        session.history.resize(session.history_index + 1);
        session.history.push_back(session.edit_state);
        ++session.history_index;
    }
    touch(session);
    return history_response(session);
}

JsonValue ColorAdjustmentSessionStore::undo(const std::string& session_id) { return step_history(session_id, -1); }

JsonValue ColorAdjustmentSessionStore::redo(const std::string& session_id) { return step_history(session_id, +1); }

// Moves one entry back or forward in the history; at either end the state stays.
JsonValue ColorAdjustmentSessionStore::step_history(const std::string& session_id, int step) {
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    const std::ptrdiff_t target = static_cast<std::ptrdiff_t>(session.history_index) + step;
    if (target >= 0 && target < static_cast<std::ptrdiff_t>(session.history.size())) {
        session.history_index = static_cast<std::size_t>(target);
        session.edit_state = session.history[session.history_index];
    }
    touch(session);
    return history_response(session);
}

JsonValue ColorAdjustmentSessionStore::snapshot(const std::string& session_id) {
    RecursiveMutexLock lock(mutex_);
    ColorAdjustmentSession& session = find(session_id);
    touch(session);
    const JsonValue history = history_response(session);
    JsonValue answer = JsonValue::object();
    answer["sessionId"] = session.session_id;
    answer["resultId"] = session.result_id;
    answer["sourcePath"] = session.source_path.filename().string();
    answer["editState"] = session.edit_state;
    answer["analysis"] = session.analysis ? *session.analysis : JsonValue(nullptr);
    answer["createdAt"] = session.created_at;
    answer["updatedAt"] = session.updated_at;
    answer["historyIndex"] = history["historyIndex"];
    answer["canUndo"] = history["canUndo"];
    answer["canRedo"] = history["canRedo"];
    return answer;
}

bool ColorAdjustmentSessionStore::remove(const std::string& session_id) {
    if (!is_session_id(session_id)) return false;
    RecursiveMutexLock lock(mutex_);
    if (sessions_.count(session_id) == 0) return false;
    discard(session_id, false);
    return true;
}

int ColorAdjustmentSessionStore::purge_expired() {
    const double now = clock_();
    RecursiveMutexLock lock(mutex_);
    std::vector<std::string> expired;
    for (const auto& [id, session] : sessions_) {
        if (now - session.updated_at >= ttl_seconds_) expired.push_back(id);
    }
    for (const std::string& id : expired) discard(id, true);
    return static_cast<int>(expired.size());
}

bool ColorAdjustmentSessionStore::source_in_use(const fs::path& source) {
    RecursiveMutexLock lock(mutex_);
    for (const auto& entry : sessions_) {
        if (entry.second.source_path == source) return true;
    }
    return false;
}

void ColorAdjustmentSessionStore::set_discard_hook(DiscardHook hook) {
    RecursiveMutexLock lock(mutex_);
    discard_hook_ = std::move(hook);
}

std::size_t ColorAdjustmentSessionStore::size() {
    RecursiveMutexLock lock(mutex_);
    return sessions_.size();
}

ColorAdjustmentSession& ColorAdjustmentSessionStore::find(const std::string& session_id) {
    if (!is_session_id(session_id)) throw SessionNotFound();
    auto found = sessions_.find(session_id);
    if (found == sessions_.end()) throw SessionNotFound();
    return found->second;
}

void ColorAdjustmentSessionStore::touch(ColorAdjustmentSession& session) { session.updated_at = clock_(); }

JsonValue ColorAdjustmentSessionStore::history_response(const ColorAdjustmentSession& session) const {
    JsonValue answer = JsonValue::object();
    answer["editState"] = session.edit_state;
    answer["historyIndex"] = session.history_index;
    answer["canUndo"] = session.history_index > 0;
    answer["canRedo"] = session.history_index + 1 < session.history.size();
    return answer;
}

void ColorAdjustmentSessionStore::discard(const std::string& session_id, bool call_hook) {
    auto found = sessions_.find(session_id);
    ColorAdjustmentSession session = std::move(found->second);
    sessions_.erase(found);
    for (const fs::path& preview : session.preview_files) {
        if (preview == session.source_path) continue;
        std::error_code ignored;
        fs::remove(preview, ignored);
    }
    if (call_hook && discard_hook_) discard_hook_(session.source_path);
}

std::string ColorAdjustmentSessionStore::new_session_id() const {
    std::string id = base64_encode(random::random_bytes(SESSION_ID_BYTES), Base64Alphabet::URL_SAFE);
    while (!id.empty() && id.back() == '=') id.pop_back();
    return id;
}

}  // namespace fotaro
