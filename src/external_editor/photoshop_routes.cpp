#include "external_editor/photoshop_routes.h"

#include "core/errors.h"
#include "core/generated_files.h"
#include "core/http_frame.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/window_requests.h"
#include "external_editor/photoshop_config.h"
#include "external_editor/photoshop_images.h"
#include "external_editor/photoshop_paths.h"
#include "external_editor/photoshop_sessions.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace fotaro::external_editor {
namespace {

namespace fs = std::filesystem;

const char* const MESSAGE_BAD_BODY = "请求数据格式无效";
const char* const MESSAGE_UPLOAD_INVALID = "上传图片无效";
const char* const MESSAGE_UPLOAD_NOT_STORED = "保存裁切图失败：";
const char* const MESSAGE_NO_IMAGE = "结果图不存在，请重新生成后重试";
const char* const MESSAGE_NOT_FOUND = "未找到 Photoshop，请右键“PS打开”手动配置路径";
const char* const MESSAGE_START_FAILED = "启动 Photoshop 失败：";
const char* const MESSAGE_PATH_EMPTY = "请填写 Photoshop 程序路径";
const char* const MESSAGE_CONFIGURED_UNUSABLE_PREFIX = "已设置的外部编辑器不可用：";
const char* const MESSAGE_CONFIGURED_UNUSABLE_SUFFIX = "，请右键“PS打开”重新设置";
const char* const MESSAGE_PICKED_INVALID = "所选文件不是 Photoshop 程序";
const char* const MESSAGE_INTERPRETER = "不能使用命令解释器（如 sh、python）作为外部编辑器";
const char* const MESSAGE_NEEDS_WINDOW = "请在 Fotaro 窗口中设置外部编辑器";
const char* const MESSAGE_NOT_CONFIRMED = "未确认使用该程序，外部编辑器未更改";
const char* const MESSAGE_QUESTION_PENDING = "请先回答 Fotaro 窗口中的确认提示";
const char* const PICK_DIALOG_TITLE = "选择 Photoshop 程序";
const char* const CONFIRM_DIALOG_TITLE = "设置外部编辑器";

// One question about the editor at a time: callers cannot pile dialogs up.
std::mutex confirmation_mutex;

// A refusal answered as {"success": false, "message": ...}.
struct Refused {
    int status;
    std::string message;
};

// Runs a route; refusals and validation errors become {"success": false, "message"}.
template <class Handler>
void answer(Response& res, Handler handler) {
    try {
        send_json(res, handler());
    } catch (const Refused& refusal) {
        send_json(res, {{"success", false}, {"message", refusal.message}}, refusal.status);
    } catch (const InvalidValue& error) {
        send_json(res, {{"success", false}, {"message", error.what()}}, 400);
    }
}

// A failure logged as an ERROR and answered with 500 and prefix + reason.
Refused internal_failure(const char* prefix, const std::exception& error) {
    logger().error(std::string(prefix) + error.what());
    return {500, prefix + std::string(error.what())};
}

std::string text_member(const json& body, const char* name) {
    auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

json get_config() {
    const std::string saved = photoshop_config().load();
    // A saved editor is shown even when it is gone: it is not replaced behind the user's back.
    if (!saved.empty())
        return {{"success", true}, {"path", saved}, {"exists", is_valid_photoshop_path(saved)}, {"auto", false}};
    const std::string detected = detail::first_detected_photoshop_path();
    return {{"success", true}, {"path", detected}, {"exists", !detected.empty()}, {"auto", !detected.empty()}};
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
}

// Whether the path is the saved editor or one the program found itself.
bool known_editor(const std::string& path) {
    if (same_file(path, photoshop_config().load())) return true;
    const std::vector<std::string> detected = find_photoshop_paths();
    return std::any_of(detected.begin(), detected.end(), [&](const std::string& found) {
        return is_valid_photoshop_path(found) && same_file(path, found);
    });
}

// The editor runs with the user's rights at every "PS打开", so whoever can call
// the service must not choose it alone. The saved editor and the ones the
// program found itself (Photoshop under Wine, GIMP, Krita) are taken as they
// are; any other program only after the user said yes to a question in the
// main window that names it. Without a main window (browser mode, no display)
// nobody can be asked, and such a program is refused.
void confirm_new_editor(const std::string& path) {
    if (known_editor(path)) return;
    std::unique_lock lock(confirmation_mutex, std::try_to_lock);
    if (!lock.owns_lock()) throw Refused{400, MESSAGE_QUESTION_PENDING};
    switch (confirm_dialog(CONFIRM_DIALOG_TITLE, "确定使用 " + path + " 作为外部编辑器吗？")) {
        case Confirmation::yes:
            logger().info("The user confirmed the external editor " + path);
            return;
        case Confirmation::no:
            throw Refused{400, MESSAGE_NOT_CONFIRMED};
        case Confirmation::unavailable:
            throw Refused{400, MESSAGE_NEEDS_WINDOW};
    }
}

json post_config(const Request& req) {
    const std::string path(trim_white_space(text_member(read_json_body(req), "path")));
    if (path.empty()) throw Refused{400, MESSAGE_PATH_EMPTY};
    if (fs::path(path).is_absolute() && is_script_interpreter(path)) throw Refused{400, MESSAGE_INTERPRETER};
    if (!is_valid_photoshop_path(path)) throw Refused{400, MESSAGE_EDITOR_INVALID};
    confirm_new_editor(path);
    photoshop_config().save(path);
    return {{"success", true}, {"path", path}};
}

json pick_path() {
    auto chosen = detail::choose_native_photoshop_path();
    if (!chosen) return {{"success", true}, {"cancelled", true}};
    if (!is_valid_photoshop_path(chosen->string())) throw Refused{400, MESSAGE_PICKED_INVALID};
    return {{"success", true}, {"path", chosen->string()}};
}

// The uploaded crop stored in cache/, with its new address.
ImageSource stored_upload(const json& body) {
    std::string bytes;
    try {
        bytes = decode_photoshop_upload_image(body["image_b64"]);
    } catch (const InvalidValue& error) {
        const std::string text = error.what();
        throw Refused{400, text.empty() ? MESSAGE_UPLOAD_INVALID : text};
    }
    const std::string name = photoshop_upload_filename(body.contains("filename") ? body["filename"] : json());
    try {
        const fs::path file = store_photoshop_upload(name, bytes);
        return {file, result_image_address(file.filename().string())};
    } catch (const InvalidValue&) {
        throw;
    } catch (const std::exception& error) {
        throw internal_failure(MESSAGE_UPLOAD_NOT_STORED, error);
    }
}

json open_image(const Request& req) {
    JsonInput<json> input = read_json_input<json>(req.body);
    if (input.status != JsonInputStatus::object) throw Refused{400, MESSAGE_BAD_BODY};
    const json& body = input.value;
    const std::string url = text_member(body, "url");
    ImageSource source;
    if (!url.empty())
        source = resolve_photoshop_image_source(url, request_host(req));
    else if (body.contains("image_b64"))
        source = stored_upload(body);
    if (!source.file) throw Refused{400, MESSAGE_NO_IMAGE};

    const std::string editor = detail::resolve_photoshop_executable();
    if (editor.empty()) throw Refused{400, MESSAGE_NOT_FOUND};
    if (!is_valid_photoshop_path(editor))
        throw Refused{400, MESSAGE_CONFIGURED_UNUSABLE_PREFIX + editor + MESSAGE_CONFIGURED_UNUSABLE_SUFFIX};
    std::string session_id;
    try {
        session_id = start_photoshop_session(*source.file, editor);
    } catch (const InvalidValue&) {
        throw;
    } catch (const std::exception& error) {
        throw internal_failure(MESSAGE_START_FAILED, error);
    }
    json answer = {{"success", true}, {"session_id", session_id}, {"path", editor}};
    if (source.source_url) answer["source_url"] = *source.source_url;
    return answer;
}

}  // namespace

namespace detail {

std::optional<fs::path> choose_native_photoshop_path() {
    static const std::vector<FileFilter> filters = {
        {"Photoshop 程序 (*.exe)", {"*.exe"}},
        {"所有文件 (*.*)", {"*.*"}},
    };
    std::vector<std::string> chosen;
    try {
        chosen = open_file_dialog(PICK_DIALOG_TITLE, filters);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to show the Photoshop file dialog: ") + error.what());
        return std::nullopt;
    }
    if (chosen.empty() || chosen.front().empty()) return std::nullopt;
    return fs::path(chosen.front());
}

}  // namespace detail

void register_photoshop_routes(HttpFrame& frame) {
    frame.get("/api/photoshop/config", [](const Request&, Response& res) { answer(res, get_config); });
    frame.post("/api/photoshop/config",
               [](const Request& req, Response& res) { answer(res, [&] { return post_config(req); }); });
    frame.post("/api/photoshop/pick-path", [](const Request&, Response& res) { answer(res, pick_path); });
    frame.post("/api/photoshop/open",
               [](const Request& req, Response& res) { answer(res, [&] { return open_image(req); }); });
    frame.get("/api/photoshop/status/([^/]+)",
              [](const Request& req, Response& res) { send_json(res, status_photoshop_session(req.matches[1])); });
    frame.post("/api/photoshop/close/([^/]+)", [](const Request& req, Response& res) {
        close_photoshop_session(req.matches[1]);
        send_json(res, {{"success", true}});
    });
}

}  // namespace fotaro::external_editor
