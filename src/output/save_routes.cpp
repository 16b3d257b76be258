#include "output/save_routes.h"

#include "core/atomic_file.h"
#include "core/base64_image.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/generated_files.h"
#include "core/http_frame.h"
#include "core/image_check.h"
#include "core/image_output.h"
#include "core/logging.h"
#include "core/output_names.h"
#include "core/random.h"
#include "output/batch_folder.h"
#include "output/batch_progress.h"
#include "output/export_options.h"
#include "output/save_dialogs.h"

#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::output {
namespace {

namespace fs = std::filesystem;

const char* const MESSAGE_NOTHING_TO_SAVE = "文件不存在或不允许保存";
const char* const MESSAGE_SAVE_CANCELLED = "已取消保存或当前环境不支持本地保存框";
const char* const MESSAGE_NO_BATCH = "没有可保存的批量结果";
const char* const MESSAGE_BATCH_NOT_FOUND = "结果文件不存在或不允许保存";
const char* const MESSAGE_BATCH_CANCELLED = "已取消批量下载或当前环境不支持文件夹选择框";
const char* const MESSAGE_CONVERSION_FAILED = "图片转换失败";
const char* const MESSAGE_SOURCE_UNREADABLE = "结果文件已不存在或无法读取";
const char* const MESSAGE_NOTHING_SAVED = "没有保存任何文件：";
const char* const DEFAULT_SAVE_NAME = "photo_layout.png";

// Files saved for the user are readable as any file they make themselves.
constexpr fs::perms USER_FILE_MODE =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// A refusal answered as {"success": false, "message": ...}.
struct SaveRefused {
    int status;
    std::string message;
    bool cancelled = false;
};

void send_refusal(Response& res, const SaveRefused& refusal) {
    json body = {{"success", false}, {"message", refusal.message}};
    if (refusal.cancelled) body["cancelled"] = true;
    send_json(res, body, refusal.status);
}

// A text member, or "" when it is absent, empty or not text.
std::string text_member(const json& body, const char* name) {
    auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

std::string first_text(const json& body, const char* first, const char* second) {
    std::string value = text_member(body, first);
    return value.empty() ? text_member(body, second) : value;
}

// The output format asked for: none without a "format" member, else png or jpg.
std::optional<std::string> requested_format(const json& body) {
    auto found = body.find("format");
    if (found == body.end()) return std::nullopt;
    return normalize_image_output_format(*found, "png");
}

std::string extension_of(const std::string& format) { return std::string(find_image_output_format(format)->extension); }

std::string with_extension(const std::string& name, const std::string& extension) {
    return split_extension(name).first + extension;
}

// A leading "~" stands for the home folder; the result is absolute.
fs::path expand_user_path(const fs::path& chosen) {
    std::string text = chosen.string();
    const char* home = std::getenv("HOME");
    if (home && (text == "~" || text.starts_with("~/"))) text = std::string(home) + text.substr(1);
    return fs::absolute(text);
}

// Runs a conversion step; its failures become a 400 refusal: the text of an
// InvalidValue, else (libvips's own words are English) BROKEN_IMAGE_MESSAGE
// for a picture it cannot decode and MESSAGE_CONVERSION_FAILED for the rest.
template <class Step>
auto converting(Step step) {
    try {
        return step();
    } catch (const InvalidValue& error) {
        std::string text = error.what();
        throw SaveRefused{400, text.empty() ? MESSAGE_CONVERSION_FAILED : text};
    } catch (const vips::VError& error) {
        logger().warning("Image not converted: " + std::string(error.what()));
        throw SaveRefused{400, std::string(BROKEN_IMAGE_MESSAGE)};
    } catch (const std::exception& error) {
        logger().warning("Image not converted: " + std::string(error.what()));
        throw SaveRefused{400, MESSAGE_CONVERSION_FAILED};
    }
}

// Why the file system refused, in the user's words.
std::string file_system_reason(int error) {
    switch (error) {
        case EROFS:
            return "该位置只读，无法写入";
        case EACCES:
        case EPERM:
            return "没有写入权限";
        case ENOSPC:
        case EDQUOT:
            return "磁盘空间不足";
        case ENOENT:
        case ENOTDIR:
            return "文件夹不存在";
        case ENAMETOOLONG:
            return "文件名过长";
        case EEXIST:
        case ENOTEMPTY:
            return "已有同名文件夹";
        case EIO:
            return "磁盘读写出错";
        default:
            return "系统错误 " + std::to_string(error);
    }
}

// The errno values whose texts a failure may carry, most specific first.
constexpr int KNOWN_ERRORS[] = {EROFS, EACCES, EPERM, ENOSPC, EDQUOT, ENAMETOOLONG, ENOENT, ENOTDIR, EEXIST, EIO};

// The user's words for a failure whose text names the system's reason
// (write_file_atomic and std::filesystem put strerror's text in what()).
std::string file_system_reason_in(const std::exception& error) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error))
        return file_system_reason(fs_error->code().value());
    const std::string text = error.what();
    for (int known : KNOWN_ERRORS)
        if (text.find(std::strerror(known)) != std::string::npos) return file_system_reason(known);
    return "写入失败";
}

// Runs a step that writes the user's file at target; its failures become a
// 500 refusal that names target and the reason, never a temporary file.
template <class Step>
void writing_to(const fs::path& target, Step step) {
    try {
        step();
    } catch (const std::exception& error) {
        logger().error("Saving " + target.string() + " failed: " + error.what());
        throw SaveRefused{500, "无法保存到“" + target.string() + "”：" + file_system_reason_in(error)};
    }
}

struct SingleSource {
    std::optional<fs::path> file;
    std::string decoded;  // the image of the Base64 text when there is no file
};

// Whether a member counts as given: not absent, null, false, 0 or empty.
bool given(const json& value) {
    if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return false;
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();  // arrays and objects
}

// image_b64, else imageB64; null when neither is given.
json image_text_of(const json& body) {
    for (const char* name : {"image_b64", "imageB64"}) {
        auto found = body.find(name);
        if (found != body.end() && given(*found)) return *found;
    }
    return nullptr;
}

SingleSource single_source(const Request& req, const json& body) {
    SingleSource source;
    source.file = resolve_generated_file_from_url(first_text(body, "url", "downloadUrl"), request_host(req));
    json image_text = image_text_of(body);
    if (source.file || image_text.is_null()) return source;
    try {
        // A value that is not text is refused there as too large.
        source.decoded = decode_layout_image(image_text);
    } catch (const InvalidValue& error) {
        std::string text = error.what();
        throw SaveRefused{400, text.empty() ? MESSAGE_CONVERSION_FAILED : text};
    }
    return source;
}

// The place to write the single save to: the chosen path, with a format given
// its extension. When that changed the name, an existing file of the new name
// was never confirmed in the dialog, so it is not replaced.
fs::path single_target(const fs::path& chosen, const std::optional<std::string>& format,
                       const std::optional<ExportOptions>& options) {
    fs::path target = expand_user_path(chosen);
    if (!format) return target;
    fs::path converted =
        target.parent_path() / with_extension(target.filename().string(), export_extension(*format, options));
    std::error_code error;
    if (converted != target && fs::exists(fs::symlink_status(converted, error)))
        converted = unique_output_path(converted.parent_path(), converted.filename().string());
    return converted;
}

// The export options of the request; with them the image is always converted (PNG by default).
std::optional<ExportOptions> requested_export(const json& body, std::optional<std::string>& format) {
    auto options = converting([&] { return read_export_options(body); });
    if (options && !format) format = "png";
    return options;
}

json save_single(const Request& req, const json& body) {
    std::optional<std::string> format = requested_format(body);
    const std::optional<ExportOptions> options = requested_export(body, format);
    std::string suggested = last_path_component(text_member(body, "filename"));
    SingleSource source = single_source(req, body);
    if (!source.file && source.decoded.empty()) throw SaveRefused{404, MESSAGE_NOTHING_TO_SAVE};
    if (suggested.empty()) suggested = source.file ? source.file->filename().string() : DEFAULT_SAVE_NAME;
    if (format) suggested = with_extension(suggested, export_extension(*format, options));

    std::optional<fs::path> chosen = choose_native_save_path(suggested);
    if (!chosen) throw SaveRefused{409, MESSAGE_SAVE_CANCELLED, true};
    fs::path target = single_target(*chosen, format, options);

    std::string bytes = std::move(source.decoded);
    if (source.file) {
        try {
            bytes = read_file_bytes(*source.file);
        } catch (const std::exception& error) {
            logger().warning("Result unreadable: " + std::string(error.what()));
            throw SaveRefused{404, MESSAGE_SOURCE_UNREADABLE};
        }
    }
    if (format) bytes = converting([&] { return export_image_bytes(bytes, *format, options); });
    // Through a temporary file: the old file stays whole until the new one is complete.
    writing_to(target, [&] {
        fs::create_directories(target.parent_path());
        write_file_atomic(target, bytes, USER_FILE_MODE);
    });
    return {{"success", true}, {"path", target.string()}};
}

struct BatchItem {
    fs::path source;
    std::string filename;
};

std::vector<BatchItem> resolvable_items(const Request& req, const json& items) {
    std::vector<BatchItem> kept;
    std::optional<std::string> host = request_host(req);
    std::size_t considered = std::min(items.size(), MAX_BATCH_ITEMS);
    for (std::size_t i = 0; i < considered; ++i) {
        const json& item = items[i];
        if (!item.is_object()) continue;
        if (auto file = resolve_generated_file_from_url(first_text(item, "url", "downloadUrl"), host))
            kept.push_back({*file, text_member(item, "filename")});
    }
    return kept;
}

// "批量证件照_YYYYMMDD_HHMMSS" in local time.
std::string batch_folder_name() {
    std::time_t now = std::chrono::system_clock::to_time_t(clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return std::string("批量证件照_") + stamp;
}

fs::path batch_output_folder(const fs::path& parent) {
    fs::path folder = parent / batch_folder_name();
    std::error_code error;
    if (fs::exists(fs::symlink_status(folder, error))) folder += "_" + random::uuid_hex().substr(0, 6);
    return folder;
}

// A failure of the folder the user chose, naming that folder (never the
// hidden staging folder the files are written to first).
SaveRefused folder_failure(const fs::path& chosen, const BatchFolderError& error) {
    logger().error("Batch save failed: " + std::string(error.what()));
    return {500, "无法保存到文件夹“" + chosen.string() + "”：" + file_system_reason(error.error())};
}

// Errors of one item that spoil only that item: a name this file system does not take.
bool item_only_error(int error) { return error == ENAMETOOLONG || error == EILSEQ || error == EINVAL; }

struct ItemFailure {
    std::string name;
    std::string message;
};

// The item's bytes in the requested format; throws ItemFailure.
std::string batch_item_bytes(const BatchItem& item, const std::optional<std::string>& format,
                             const std::optional<ExportOptions>& options, const std::string& name) {
    std::string bytes;
    try {
        bytes = read_file_bytes(item.source);
    } catch (const std::exception& error) {
        logger().warning("Batch item unreadable: " + std::string(error.what()));
        throw ItemFailure{name, MESSAGE_SOURCE_UNREADABLE};
    }
    if (!format) return bytes;
    try {
        return export_image_bytes(bytes, *format, options);
    } catch (const InvalidValue& error) {
        throw ItemFailure{name, error.what()};
    } catch (const vips::VError& error) {
        logger().warning("Batch item not decoded: " + std::string(error.what()));
        throw ItemFailure{name, std::string(BROKEN_IMAGE_MESSAGE)};
    } catch (const std::exception& error) {
        logger().warning("Batch item not converted: " + std::string(error.what()));
        throw ItemFailure{name, MESSAGE_CONVERSION_FAILED};
    }
}

std::mutex item_hook_mutex;
std::function<void()> item_hook;  // guarded by item_hook_mutex

void after_batch_item() {
    std::function<void()> hook;
    {
        const std::lock_guard lock(item_hook_mutex);
        hook = item_hook;
    }
    if (hook) hook();
}

// The page's id for the batch's progress: 1 to 64 letters, digits, "-" and "_"; none when not given.
std::optional<std::string> progress_id_of(const json& body) {
    auto found = body.find("progress_id");
    if (found == body.end() || found->is_null()) return std::nullopt;
    const std::string id = found->is_string() ? found->get<std::string>() : "";
    const bool valid = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!valid) throw SaveRefused{400, "批量保存的进度编号无效"};
    return id;
}

// The batch's progress under its id from the folder's choice on; marked
// finished however the batch ends.
class ReportedProgress {
public:
    ReportedProgress(BatchProgress& progress, std::optional<std::string> id, std::size_t total)
        : progress_(progress), id_(std::move(id)) {
        if (id_) progress_.begin(*id_, total);
    }
    ~ReportedProgress() {
        if (id_) progress_.finish(*id_);
    }
    ReportedProgress(const ReportedProgress&) = delete;
    ReportedProgress& operator=(const ReportedProgress&) = delete;

    void item_done() {
        if (id_) progress_.advance(*id_);
        after_batch_item();
    }

private:
    BatchProgress& progress_;
    std::optional<std::string> id_;
};

json save_batch(const Request& req, const json& body, BatchProgress& progress) {
    std::optional<std::string> format = requested_format(body);
    const std::optional<ExportOptions> options = requested_export(body, format);
    if (options && options->pdf) throw SaveRefused{400, "批量保存不支持 PDF，请选择 PNG 或 JPG"};
    auto items = body.find("items");
    if (items == body.end() || !items->is_array() || items->empty()) throw SaveRefused{400, MESSAGE_NO_BATCH};
    std::vector<BatchItem> kept = resolvable_items(req, *items);
    if (kept.empty()) throw SaveRefused{404, MESSAGE_BATCH_NOT_FOUND};
    std::optional<std::string> progress_id = progress_id_of(body);

    std::optional<fs::path> chosen = choose_native_folder();
    if (!chosen) throw SaveRefused{409, MESSAGE_BATCH_CANCELLED, true};
    const fs::path parent = expand_user_path(*chosen);
    fs::path output = batch_output_folder(parent);
    ReportedProgress reported(progress, std::move(progress_id), kept.size());

    std::optional<std::string> extension = format ? std::optional(extension_of(*format)) : std::nullopt;
    json files = json::array();
    json failed = json::array();
    try {
        BatchFolder staging(output);
        for (const BatchItem& item : kept) {
            const std::string name = safe_batch_output_name(item.filename, item.source, extension);
            try {
                const std::string bytes = batch_item_bytes(item, format, options, name);
                files.push_back(staging.add_file(name, bytes).filename().string());
            } catch (const ItemFailure& failure) {
                failed.push_back({{"name", failure.name}, {"message", failure.message}});
            } catch (const BatchFolderError& error) {
                if (!item_only_error(error.error())) throw;
                logger().warning("Batch item not written: " + std::string(error.what()));
                failed.push_back({{"name", name}, {"message", file_system_reason(error.error())}});
            }
            reported.item_done();
        }
        if (files.empty()) throw SaveRefused{400, MESSAGE_NOTHING_SAVED + failed[0]["message"].get<std::string>()};
        staging.put_in_place();
    } catch (const BatchFolderError& error) {
        throw folder_failure(parent, error);
    }
    return {{"success", true}, {"count", files.size()}, {"path", output.string()},
            {"files", files},  {"failed", failed},      {"skipped", items->size() - files.size()}};
}

template <class Save>
void answer(const Request& req, Response& res, Save save) {
    try {
        send_json(res, save(req, read_json_body(req)));
    } catch (const SaveRefused& refusal) {
        send_refusal(res, refusal);
    }
}

}  // namespace

void register_save_routes(HttpFrame& frame) {
    auto progress = std::make_shared<BatchProgress>();
    frame.post("/api/save-image-local", [](const Request& req, Response& res) { answer(req, res, save_single); });
    frame.post("/api/save-batch-local", [progress](const Request& req, Response& res) {
        answer(req, res,
               [&](const Request& request, const json& body) { return save_batch(request, body, *progress); });
    });
    frame.get("/api/save-batch-progress/([A-Za-z0-9_-]{1,64})", [progress](const Request& req, Response& res) {
        std::optional<BatchProgress::State> state = progress->find(req.matches[1].str());
        if (!state) return send_error(res, 404, "没有这次批量保存的进度");
        send_json(res,
                  {{"success", true}, {"done", state->done}, {"total", state->total}, {"finished", state->finished}});
    });
}

namespace detail {

void set_batch_item_hook_for_tests(std::function<void()> hook) {
    const std::lock_guard lock(item_hook_mutex);
    item_hook = std::move(hook);
}

}  // namespace detail

}  // namespace fotaro::output
