#include "external_editor/photoshop_sessions.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/random.h"
#include "external_editor/photoshop_images.h"
#include "external_editor/photoshop_paths.h"
#include "platform/process.h"
#include "platform/process_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;

// The name a Windows editor often hands its file to and ends (an instance already running).
const char* const PHOTOSHOP_PROCESS_NAME = "photoshop.exe";
// The kernel keeps this many bytes of a process's name.
constexpr std::size_t PROCESS_NAME_BYTES = 15;

struct FileStamp {
    long long mtime_ns = 0;
    long long size = 0;
    bool operator==(const FileStamp&) const = default;
};

struct PhotoshopSession {
    std::string session_id;
    fs::path image_path;
    fs::path editor_path;
    FileStamp stamp;
    platform::WatchedProcess process;
    double created_at = 0;
};

// Guarded by sessions_mutex.
std::mutex sessions_mutex;
std::map<std::string, PhotoshopSession> sessions;

std::optional<FileStamp> read_stamp(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec,
                     static_cast<long long>(info.st_size)};
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string process_name_of(const fs::path& program) {
    return lower_ascii(program.filename().string().substr(0, PROCESS_NAME_BYTES));
}

// Whether any process is the editor: its name is the editor's file name (or,
// for a Windows editor, Photoshop.exe), or its program file is the editor.
bool editor_in_process_list(const fs::path& editor) {
    std::vector<std::string> names = {process_name_of(editor)};
    if (is_windows_program(editor)) names.push_back(PHOTOSHOP_PROCESS_NAME);
    std::error_code error;
    const fs::path resolved = fs::canonical(editor, error);
    const auto programs = platform::list_running_programs(std::chrono::milliseconds(PROCESS_LIST_TIME_LIMIT_MS));
    return std::any_of(programs.begin(), programs.end(), [&](const platform::RunningProgram& program) {
        if (std::find(names.begin(), names.end(), lower_ascii(program.name)) != names.end()) return true;
        return !resolved.empty() && program.executable == resolved.string();
    });
}

bool editor_running(const PhotoshopSession& session) {
    if (session.process.exited && !session.process.exited->load()) return true;
    return editor_in_process_list(session.editor_path);
}

nlohmann::json expired_answer(const char* message) {
    return {{"changed", false}, {"expired", true}, {"message", message}};
}

std::optional<PhotoshopSession> find_session(const std::string& session_id) {
    std::lock_guard lock(sessions_mutex);
    auto found = sessions.find(session_id);
    if (found == sessions.end()) return std::nullopt;
    return found->second;
}

void store_stamp(const std::string& session_id, const FileStamp& stamp) {
    std::lock_guard lock(sessions_mutex);
    auto found = sessions.find(session_id);
    if (found != sessions.end()) found->second.stamp = stamp;
}

}  // namespace

std::string start_photoshop_session(const fs::path& requested_image, const fs::path& editor) {
    // Checked here, where the editor starts, whatever route led here.
    if (!is_valid_photoshop_path(editor.string())) throw InvalidValue(MESSAGE_EDITOR_INVALID);
    const fs::path image = editor_image_argument(requested_image);
    auto stamp = read_stamp(image);
    if (!stamp) throw std::runtime_error(image.string() + ": " + std::strerror(errno));
    const EditorCommand command = editor_command(editor, image);
    std::string error;
    auto process = platform::spawn_watched(command.argv, command.env, &error);
    if (!process) throw std::runtime_error(error);
    PhotoshopSession session{random::uuid_hex(), image, editor, *stamp, *process, clock::monotonic_seconds()};
    std::lock_guard lock(sessions_mutex);
    sessions[session.session_id] = session;
    return session.session_id;
}

nlohmann::json status_photoshop_session(const std::string& session_id) {
    auto session = find_session(session_id);
    if (!session) return expired_answer(MESSAGE_SESSION_MISSING);
    if (clock::monotonic_seconds() - session->created_at > MAX_SESSION_AGE_SECONDS)
        return expired_answer(MESSAGE_SESSION_EXPIRED);
    const bool running = editor_running(*session);
    // Read after the process check: a save that ends the editor is seen in this answer.
    auto now = read_stamp(session->image_path);
    const bool changed = now && *now != session->stamp;
    if (changed) store_stamp(session_id, *now);
    return {{"changed", changed},
            {"version", now ? now->mtime_ns : session->stamp.mtime_ns},
            {"process_exited", !running},
            {"expired", false}};
}

void close_photoshop_session(const std::string& session_id) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(session_id);
}

}  // namespace fotaro::external_editor
