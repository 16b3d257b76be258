#include "external_editor/photoshop_sessions.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/generated_files.h"
#include "core/image_check.h"
#include "core/logging.h"
#include "core/output_names.h"
#include "core/random.h"
#include "core/storage.h"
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
#include <vector>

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
    fs::path source;      // the result the user opened; never written
    fs::path image_path;  // the working copy the editor has
    fs::path editor_path;
    FileStamp stamp;                    // of the last save taken (at first, of the copy)
    std::optional<FileStamp> settling;  // a new stamp waiting to keep still
    double settling_since = 0;
    int saves = 0;
    platform::WatchedProcess process;
    double last_running_at = 0;
};

// Guarded by sessions_mutex.
std::mutex sessions_mutex;
std::map<std::string, PhotoshopSession> sessions;
// Held while an answer looks for a settled save and stores it; taken before sessions_mutex.
std::mutex taking_mutex;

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

// The working copy and what editors leave beside it: Krita's "name.png~"
// backup, and the project files of a plain save in GIMP (.xcf) or Krita (.kra).
std::vector<fs::path> working_files_of(const fs::path& copy) {
    const fs::path stem = copy.parent_path() / copy.stem();
    return {copy, fs::path(copy.string() + "~"), fs::path(stem.string() + ".xcf"), fs::path(stem.string() + ".kra")};
}

// Whether the editor saved its own project file beside the copy (GIMP's Ctrl+S,
// Krita's save as .kra): such a save never comes back as an image.
bool has_project_file(const fs::path& copy) {
    const fs::path stem = copy.parent_path() / copy.stem();
    std::error_code error;
    return fs::exists(stem.string() + ".xcf", error) || fs::exists(stem.string() + ".kra", error);
}

// Runs update on the stored session, when it is still there.
template <class Update>
void update_session(const std::string& session_id, Update update) {
    std::lock_guard lock(sessions_mutex);
    auto found = sessions.find(session_id);
    if (found != sessions.end()) update(found->second);
}

// A copy of the result for the editor, in cache/editing/ under the result's own
// name (name_2, ... when taken), so that the editor's title and its overwrite
// question show the name the user knows.
fs::path make_working_copy(const fs::path& image) {
    const fs::path folder = storage_paths().cache_dir / EDITING_FOLDER;
    create_private_directory(storage_paths().cache_dir);
    create_private_directory(folder);
    const std::string bytes = read_file_bytes(image);
    const fs::path copy = unique_output_path(folder, image.filename().string());
    write_file_atomic(copy, bytes);
    return copy;
}

std::string extension_of_format(const std::string& format) {
    if (format == "JPEG") return ".jpg";
    if (format == "WEBP") return ".webp";
    return ".png";
}

// The save as a new result file beside the source: "<stem>_edit_<digest>.<ext>".
// Gives its service address.
std::string store_save(const fs::path& source, const std::string& bytes, const ImageInfo& info) {
    const fs::path results = storage_paths().results_dir;
    create_private_directory(results);
    const std::string stem = split_extension(source.filename().string()).first;
    const std::string name = stem + "_edit_" + sha256_hex(bytes).substr(0, 12) + extension_of_format(info.format);
    const fs::path file = unique_output_path(results, name);
    write_file_atomic(file, bytes);
    return result_image_address(file.filename().string());
}

struct TakenSave {
    std::string url;
    FileStamp stamp;
};

// The working copy's bytes when they hold a whole image and the file did not
// change while it was read; nothing while the editor is still writing.
std::optional<std::string> settled_bytes(const fs::path& file, const FileStamp& expected, ImageInfo& info) {
    std::string bytes;
    try {
        bytes = read_file_bytes(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (read_stamp(file) != expected) return std::nullopt;
    try {
        info = validate_image_bytes(bytes, MAX_RESULT_BYTES, 1);
    } catch (const InvalidImage& error) {
        logger().info("An editor's save is not a whole image yet: " + std::string(error.what()));
        return std::nullopt;
    }
    return bytes;
}

// Takes the save when the copy has settled: same stamp as the answer before,
// SAVE_SETTLE_SECONDS ago or longer, and whole. Updates the session's waiting state.
std::optional<TakenSave> take_settled_save(const PhotoshopSession& session, const std::optional<FileStamp>& now) {
    const double time = clock::monotonic_seconds();
    if (!now || *now == session.stamp) {
        update_session(session.session_id, [](PhotoshopSession& stored) { stored.settling.reset(); });
        return std::nullopt;
    }
    if (session.settling != now) {
        update_session(session.session_id, [&](PhotoshopSession& stored) {
            stored.settling = now;
            stored.settling_since = time;
        });
        return std::nullopt;
    }
    if (time - session.settling_since < SAVE_SETTLE_SECONDS) return std::nullopt;
    ImageInfo info;
    const std::optional<std::string> bytes = settled_bytes(session.image_path, *now, info);
    if (!bytes) {
        update_session(session.session_id, [&](PhotoshopSession& stored) { stored.settling_since = time; });
        return std::nullopt;
    }
    TakenSave taken{store_save(session.source, *bytes, info), *now};
    update_session(session.session_id, [&](PhotoshopSession& stored) {
        stored.stamp = taken.stamp;
        stored.settling.reset();
        ++stored.saves;
    });
    return taken;
}

}  // namespace

std::string start_photoshop_session(const fs::path& requested_image, const fs::path& editor) {
    // Checked here, where the editor starts, whatever route led here.
    if (!is_valid_photoshop_path(editor.string())) throw InvalidValue(MESSAGE_EDITOR_INVALID);
    const fs::path image = editor_image_argument(requested_image);
    const fs::path copy = make_working_copy(image);
    auto stamp = read_stamp(copy);
    if (!stamp) throw std::runtime_error(copy.string() + ": " + std::strerror(errno));
    const EditorCommand command = editor_command(editor, copy);
    std::string error;
    create_private_directory(storage_paths().log_dir);
    auto process =
        platform::spawn_watched(command.argv, command.env, &error, storage_paths().log_dir / EDITOR_LOG_NAME);
    if (!process) {
        remove_file_quietly(copy);
        throw std::runtime_error(error);
    }
    PhotoshopSession session{random::uuid_hex(), image, copy, editor,   *stamp,
                             std::nullopt,       0,     0,    *process, clock::monotonic_seconds()};
    std::lock_guard lock(sessions_mutex);
    sessions[session.session_id] = session;
    return session.session_id;
}

fs::path photoshop_session_file(const std::string& session_id) {
    auto session = find_session(session_id);
    return session ? session->image_path : fs::path();
}

nlohmann::json status_photoshop_session(const std::string& session_id) {
    auto session = find_session(session_id);
    if (!session) return expired_answer(MESSAGE_SESSION_MISSING);
    const bool running = editor_running(*session);
    const double time = clock::monotonic_seconds();
    if (running)
        update_session(session_id, [&](PhotoshopSession& stored) { stored.last_running_at = time; });
    else if (time - session->last_running_at > MAX_SESSION_AGE_SECONDS)
        return expired_answer(MESSAGE_SESSION_EXPIRED);
    // Read after the process check: a save that ends the editor is seen in this
    // answer. One answer at a time takes saves, so that none is taken twice.
    std::lock_guard taking(taking_mutex);
    session = find_session(session_id);
    if (!session) return expired_answer(MESSAGE_SESSION_MISSING);
    const auto now = read_stamp(session->image_path);
    const std::optional<TakenSave> taken = take_settled_save(*session, now);
    nlohmann::json answer = {{"changed", taken.has_value()},
                             {"version", taken ? taken->stamp.mtime_ns : session->stamp.mtime_ns},
                             {"process_exited", !running},
                             {"expired", false}};
    if (taken) {
        answer["url"] = taken->url;
        answer["saves"] = session->saves + 1;
    } else if (now && *now != session->stamp) {
        answer["settling"] = true;
    }
    if (has_project_file(session->image_path)) answer["project_saved"] = true;
    return answer;
}

void close_photoshop_session(const std::string& session_id) {
    std::optional<PhotoshopSession> closed;
    {
        std::lock_guard lock(sessions_mutex);
        auto found = sessions.find(session_id);
        if (found == sessions.end()) return;
        closed = std::move(found->second);
        sessions.erase(found);
    }
    // The working copy goes with the session once its editor has ended (every
    // save was taken as a result already); an editor still open keeps it.
    if (closed->process.exited && closed->process.exited->load() && !editor_in_process_list(closed->editor_path)) {
        for (const fs::path& file : working_files_of(closed->image_path)) remove_file_quietly(file);
    }
}

}  // namespace fotaro::external_editor
