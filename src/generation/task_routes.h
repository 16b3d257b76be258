#pragma once
// The routes of generation tasks: POST /api/submit (a photo and its parameters
// become a task with a worker of its own), GET /api/status/<task_id> and POST
// /api/cancel/<task_id>, plus the history routes. Registering them also
// registers the before-request hook that forgets finished tasks after an hour
// and the clean-up passes for stale tasks, old cached results and stored photos
// an earlier run left behind.
#include "core/json_input.h"
#include "generation/task_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::generation {

inline constexpr const char* MESSAGE_NEED_KEY = "请先配置 API Key";
inline constexpr const char* MESSAGE_NEED_PHOTO = "请上传照片";
inline constexpr const char* MESSAGE_BAD_NUMBER = "照片参数格式不正确";
inline constexpr const char* MESSAGE_CONSISTENCY_RANGE = "一致性参数必须在 0 到 1 之间";
inline constexpr const char* MESSAGE_FACE_RANGE = "人脸比例或垂直位置超出允许范围";
inline constexpr const char* MESSAGE_INSTANCE_TYPE = "运行模式必须是 Standard 或 PLUS";
inline constexpr const char* MESSAGE_AMOUNT_RANGE = "边缘锐化参数必须在 0.0 到 1.0 之间";
inline constexpr const char* MESSAGE_RESOLUTION = "放大上限必须是 720、1080、1440 或 2160 之一";
inline constexpr const char* MESSAGE_DPI = "输出分辨率必须是 300、600 或 1200 之一";
inline constexpr const char* MESSAGE_TASK_NOT_FOUND = "Task not found";
// A cancel that met a finished cloud task: the result is kept.
inline constexpr const char* MESSAGE_CANCEL_TOO_LATE = "任务已完成，未能取消";
inline constexpr const char* MESSAGE_STATUS_FAILED = "查询任务状态时发生错误，请稍后重试";
inline constexpr const char* MESSAGE_CANCEL_NOT_FOUND = "任务不存在或已完成";

void register_task_routes(HttpFrame& frame);

namespace detail {
// A decimal number such as " 0.5", "+1", ".5" or "1e-1" (blanks around it
// allowed; no hexadecimal, infinity or anything trailing).
std::optional<double> read_decimal(std::string_view text);
std::optional<long long> read_integer(std::string_view text);
// The client's file name without folders (at / and \) and last extension,
// control characters dropped, at most 80 characters; "photo" when nothing is left.
std::string client_photo_stem(const std::string& file_name);
// "<32 hex>_<stem><extension>", the stem cut further on a character boundary
// until the name fits in 255 bytes.
std::string stored_photo_name(const std::string& hex_id, const std::string& stem, const std::string& extension);
// The status answer of a record.
json status_answer(const TaskRecord& record);
}  // namespace detail

}  // namespace fotaro::generation
