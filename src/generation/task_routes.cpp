#include "generation/task_routes.h"

#include "core/atomic_file.h"
#include "core/cleanup.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/http_frame.h"
#include "core/id_photo_vocabulary.h"
#include "core/image_intake.h"
#include "core/logging.h"
#include "core/random.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "core/text.h"
#include "generation/api_keys.h"
#include "generation/history.h"
#include "generation/rh_answers.h"
#include "generation/task_state.h"
#include "generation/task_worker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_STEM_CHARACTERS = 80;
constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// A form field: the multipart part, else the URL-encoded field; nullopt when absent.
std::optional<std::string> form_field(const Request& req, const std::string& name) {
    if (req.has_file(name)) return req.get_file_value(name).content;
    if (req.has_param(name)) return req.get_param_value(name);
    return std::nullopt;
}

std::string text_field(const Request& req, const std::string& name, const std::string& fallback) {
    return form_field(req, name).value_or(fallback);
}

double decimal_field(const Request& req, const std::string& name, const char* fallback) {
    std::optional<double> value = detail::read_decimal(form_field(req, name).value_or(fallback));
    if (!value) throw InvalidValue(MESSAGE_BAD_NUMBER);
    return *value;
}

bool flag_field(const Request& req, const std::string& name) {
    std::string text = text_field(req, name, "true");
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true";
}

std::string extension_of_format(const std::string& format) {
    if (format == "JPEG") return ".jpg";
    if (format == "WEBP") return ".webp";
    return ".png";
}

// Checks the submission in the fixed order and gives the accepted parameters.
json accepted_parameters(const Request& req) {
    const double consistency = decimal_field(req, "consistency", "0.5");
    const double face_ratio = decimal_field(req, "face_ratio", "0.36");
    const double vertical_offset = decimal_field(req, "vertical_offset", "0.38");
    if (consistency < 0.0 || consistency > 1.0) throw InvalidValue(MESSAGE_CONSISTENCY_RANGE);
    if (face_ratio < 0.2 || face_ratio > 0.5 || vertical_offset < 0.2 || vertical_offset > 0.6)
        throw InvalidValue(MESSAGE_FACE_RANGE);
    const double amount = decimal_field(req, "amount", "0.1");
    std::optional<long long> dpi = detail::read_integer(text_field(req, "dpi", "300"));
    if (!dpi) throw InvalidValue(MESSAGE_BAD_NUMBER);
    const std::string instance_type = text_field(req, "instance_type", "PLUS");
    if (instance_type != "Standard" && instance_type != "PLUS") throw InvalidValue(MESSAGE_INSTANCE_TYPE);
    logger().info("submit_task: instance_type=" + instance_type);
    if (amount < 0.0 || amount > 1.0) throw InvalidValue(MESSAGE_AMOUNT_RANGE);
    const std::string resolution = text_field(req, "resolution", "720");
    if (resolution != "720" && resolution != "1080" && resolution != "1440" && resolution != "2160")
        throw InvalidValue(MESSAGE_RESOLUTION);
    if (*dpi != 300 && *dpi != 600 && *dpi != 1200) throw InvalidValue(MESSAGE_DPI);
    return {{"clothing", text_field(req, "clothing", "")},
            {"hairstyle", text_field(req, "hairstyle", "")},
            {"extra", text_field(req, "extra", "")},
            {"bg_color", text_field(req, "bg_color", "#438EDB")},
            {"bg_mode", normalize_bg_mode(std::string_view(text_field(req, "bg_mode", "solid")))},
            {"bg_color2", text_field(req, "bg_color2", "")},
            {"refine", flag_field(req, "refine")},
            {"consistency", consistency},
            {"face_ratio", face_ratio},
            {"vertical_offset", vertical_offset},
            {"face_align", flag_field(req, "face_align")},
            {"amount", amount},
            {"resolution", resolution},
            {"dpi", *dpi},
            {"seed", text_field(req, "seed", "")},
            {"instance_type", instance_type}};
}

json submit(const Request& req) {
    const std::string key = get_api_key();
    if (key.empty()) throw InvalidValue(MESSAGE_NEED_KEY);
    if (!req.has_file("file") || req.get_file_value("file").filename.empty()) throw InvalidValue(MESSAGE_NEED_PHOTO);
    const httplib::MultipartFormData file = req.get_file_value("file");
    const IntakePhoto upload = take_in_photo(file.content, MAX_UPLOAD_BYTES);
    const ImageInfo& info = upload.info;
    logger().info("submit_task: accepted upload filename=" + file.filename + " format=" + upload.source_format +
                  " width=" + std::to_string(info.width) + " height=" + std::to_string(info.height) +
                  " bytes=" + std::to_string(file.content.size()));
    json params = accepted_parameters(req);

    const fs::path photo = storage_paths().upload_dir /
                           detail::stored_photo_name(random::uuid_hex(), detail::client_photo_stem(file.filename),
                                                     extension_of_format(info.format));
    write_file_atomic(photo, upload.bytes);

    TaskRecord record;
    record.task_id = random::uuid_hex();
    record.created_at = clock::now_seconds();
    record.params = params;
    record.upload_path = photo.string();
    record.upload_image_info = {
        {"format", info.format}, {"width", info.width}, {"height", info.height}, {"bytes", upload.bytes.size()}};
    record.api_key = key;
    const std::string task_id = record.task_id;
    {
        MutexLock lock(task_store_lock());
        task_records()[task_id] = std::move(record);
    }
    start_task_worker(task_id);
    const std::string instance_type = params["instance_type"];
    return {{"taskId", task_id},
            {"task_id", task_id},
            {"status", STATE_PENDING},
            {"state", STATE_PENDING},
            {"instance_type", instance_type},
            {"instanceType", instance_type}};
}

void send_status(const std::string& task_id, Response& res) {
    std::optional<TaskRecord> record = copy_task(task_id);
    if (!record) return send_error(res, 404, MESSAGE_TASK_NOT_FOUND);
    try {
        send_json(res, detail::status_answer(*record));
    } catch (const std::exception& error) {
        logger().error("task_status error for " + task_id + ": " + error.what());
        send_error(res, 500, MESSAGE_STATUS_FAILED);
    }
}

void send_cancel_not_found(Response& res) {
    send_json(res, {{"success", false}, {"message", MESSAGE_CANCEL_NOT_FOUND}}, 404);
}

// True when the cloud reports the task succeeded; a failed query counts as not finished.
bool cloud_task_finished(const std::string& task_id, const std::string& rh_task_id, const std::string& key) {
    try {
        const std::string state = fotaro::detail::extract_task_state(query_rh_task(rh_task_id, key));
        return state == "SUCCESS" || state == "COMPLETED";
    } catch (const std::exception& error) {
        logger().warning("Task " + task_id + " state query after cancel failed: " + error.what());
        return false;
    }
}

void cancel(const std::string& task_id, Response& res) {
    std::optional<std::string> rh_task_id;
    std::string key;
    {
        MutexLock lock(task_store_lock());
        auto found = task_records().find(task_id);
        if (found == task_records().end() || is_final_state(found->second.state)) return send_cancel_not_found(res);
        rh_task_id = found->second.rh_task_id;
        key = found->second.api_key;
    }
    if (key.empty()) key = get_api_key();
    bool cloud_cancelled = false;
    std::string cloud_message;
    std::string cloud_error;
    if (rh_task_id) {
        try {
            ordered_json answer = cancel_rh_task(*rh_task_id, key);
            cloud_cancelled = answer.value("success", false);
            cloud_message = answer.value("message", "");
        } catch (const std::exception& error) {
            cloud_error = error.what();
            logger().warning("Task " + task_id + " cloud cancel failed: " + cloud_error);
        }
    }
    // The cloud may have finished (and charged) before the cancel reached it:
    // the result is then kept and the worker fetches it.
    if (rh_task_id && cloud_task_finished(task_id, *rh_task_id, key)) {
        logger().info("Task " + task_id + " cancel came after the cloud task finished; keeping the result");
        return send_json(res, {{"success", false},
                               {"message", MESSAGE_CANCEL_TOO_LATE},
                               {"cloud_cancelled", false},
                               {"cloud_message", cloud_message},
                               {"cloud_error", cloud_error}});
    }
    {
        MutexLock lock(task_store_lock());
        auto found = task_records().find(task_id);
        if (found == task_records().end() || is_final_state(found->second.state)) return send_cancel_not_found(res);
        if (found->second.state == STATE_FINALIZING) {
            return send_json(res,
                             {{"success", false}, {"message", MESSAGE_CANCEL_TOO_LATE}, {"cloud_cancelled", false}});
        }
        found->second.state = STATE_CANCELLED;
        found->second.finished_at = clock::now_seconds();
        if (!cloud_error.empty()) found->second.error = "本地已取消，云端取消失败: " + cloud_error;
    }
    logger().info("Task " + task_id + " cancelled by user");
    std::string message = "任务已取消";
    if (rh_task_id && cloud_cancelled) message = "任务已取消，云端任务已停止";
    if (rh_task_id && !cloud_error.empty()) message = "本地已取消；云端取消失败，请稍后检查 RunningHub";
    if (!rh_task_id) message = "任务已取消，尚未创建云端任务";
    send_json(res, {{"success", true},
                    {"message", message},
                    {"cloud_cancelled", cloud_cancelled},
                    {"cloud_message", cloud_message},
                    {"cloud_error", cloud_error}});
}

void register_cleanup_passes() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        register_cleanup_pass("stale tasks", [] {
            if (int removed = clean_up_stale_tasks())
                logger().info("Cleaned up " + std::to_string(removed) + " stale tasks");
        });
        register_cleanup_pass("cached results", [] {
            clean_up_cached_results();
            if (int removed = clean_up_orphan_uploads())
                logger().info("Cleaned up " + std::to_string(removed) + " orphaned uploads");
        });
    });
}

}  // namespace

void register_task_routes(HttpFrame& frame) {
    register_cleanup_passes();
    frame.add_before_request_hook(forget_finished_tasks);
    frame.post("/api/submit", [](const Request& req, Response& res) {
        try {
            send_json(res, submit(req));
        } catch (const InvalidValue& error) {
            send_error(res, 400, error.what());
        }
    });
    frame.get("/api/status/([^/]+)", [](const Request& req, Response& res) { send_status(req.matches[1].str(), res); });
    frame.post("/api/cancel/([^/]+)", [](const Request& req, Response& res) { cancel(req.matches[1].str(), res); });
    register_history_routes(frame);
}

namespace detail {

std::optional<double> read_decimal(std::string_view text) {
    static const std::regex decimal(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    std::string trimmed(trim_white_space(text));
    if (!std::regex_match(trimmed, decimal)) return std::nullopt;
    if (trimmed[0] == '+') trimmed.erase(0, 1);
    double value = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<long long> read_integer(std::string_view text) {
    static const std::regex integer(R"([+-]?\d+)");
    std::string trimmed(trim_white_space(text));
    if (!std::regex_match(trimmed, integer)) return std::nullopt;
    if (trimmed[0] == '+') trimmed.erase(0, 1);
    long long value = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // A number beyond 64 bits is still a number, just not an accepted one.
    if (error == std::errc::result_out_of_range) return 0;
    return value;
}

std::string client_photo_stem(const std::string& file_name) {
    std::string name =
        file_name.substr(file_name.find_last_of("/\\") == std::string::npos ? 0 : file_name.find_last_of("/\\") + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0 && name.find_first_not_of('.') < dot) name.erase(dot);
    if (!is_valid_utf8(name)) return "photo";
    std::string kept;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = name[i];
        if (c < 0x20 || c == 0x7f) continue;
        // U+0080..U+009F, the C1 controls.
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
            ++i;
            continue;
        }
        kept.push_back(static_cast<char>(c));
    }
    kept = first_characters(kept, MAX_STEM_CHARACTERS);
    return kept.empty() ? "photo" : kept;
}

std::string stored_photo_name(const std::string& hex_id, const std::string& stem, const std::string& extension) {
    std::string cut = stem;
    std::size_t characters = count_code_points(cut);
    while (hex_id.size() + 1 + cut.size() + extension.size() > MAX_FILE_NAME_BYTES && characters > 0)
        cut = first_characters(cut, --characters);
    return hex_id + "_" + cut + extension;
}

json status_answer(const TaskRecord& record) {
    json results = json::array();
    for (const std::string& entry : record.result_urls) {
        if (entry.rfind("http://", 0) == 0 || entry.rfind("https://", 0) == 0) {
            results.push_back({{"url", entry}, {"downloadUrl", entry}});
        } else if (!entry.empty()) {
            const std::string name = fs::path(entry).filename().string();
            results.push_back({{"url", "/api/result-image/" + name}, {"downloadUrl", "/api/download/" + name}});
        } else {
            results.push_back(json::object());
        }
    }
    const std::string state = record.state.empty() ? "UNKNOWN" : record.state;
    const std::string instance_type = record.params.value("instance_type", std::string("PLUS"));
    auto optional_text = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
    return {{"task_id", record.task_id},
            {"taskId", record.task_id},
            {"status", state},
            {"state", state},
            {"results", results},
            {"result_urls", record.result_urls},
            {"error", optional_text(record.error)},
            {"params", record.params.is_object() ? record.params : json::object()},
            {"instance_type", instance_type},
            {"instanceType", instance_type},
            {"retry_count", record.retry_count.value_or(0)},
            {"max_retries", record.max_retries.value_or(MAX_TASK_ATTEMPTS)},
            {"percent", record.percent},
            {"progress_text", record.progress_text},
            {"status_label", record.status_label},
            {"current_node", record.current_node},
            {"realtime_progress", json(record.realtime_progress)},
            {"consume_coins", json(record.consume_coins)}};
}

}  // namespace detail

}  // namespace fotaro::generation
