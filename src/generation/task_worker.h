#pragma once
// The worker of one generation task: uploads the stored photo, creates the
// cloud task exactly once, polls it until it ends, caches the result images,
// records the history entry and keeps the task record up to date. The stored
// photo is deleted on every way the worker ends.
#include "core/json_input.h"
#include "generation/rh_client.h"

#include <cstddef>
#include <string>

namespace fotaro::generation {

inline constexpr int MAX_TASK_ATTEMPTS = 3;
inline constexpr double TASK_TIMEOUT_SECONDS = 600;
inline constexpr double FIRST_POLL_INTERVAL = 2.0;
inline constexpr double MAX_POLL_INTERVAL = 5.0;
inline constexpr double RESULT_WAIT_SECONDS = 2.0;
inline constexpr int MAX_POLLS_WITHOUT_RESULTS = 15;
// A create refused for want of a free place (415/421) is sent again, with the
// same upload, for up to this long; waits double from the first up to the last.
inline constexpr double CLOUD_QUEUE_WAIT_SECONDS = 600;
inline constexpr double FIRST_CLOUD_QUEUE_WAIT = 5.0;
inline constexpr double MAX_CLOUD_QUEUE_WAIT = 60.0;
inline constexpr const char* MESSAGE_WAITING_FOR_CLOUD = "排队等待云端空位";

inline constexpr const char* MESSAGE_NO_RESULT_ADDRESS = "云端任务已完成，但未返回结果图片地址";
inline constexpr const char* MESSAGE_CREATE_AMBIGUOUS =
    "创建云端任务结果未知，已停止自动重试，避免 RunningHub 重复处理。 原始错误: ";

// Starts the task's worker on a thread of its own (detached).
void start_task_worker(const std::string& task_id);

// How many workers started by start_task_worker have not yet ended (any thread).
std::size_t running_task_workers();

// The worker itself, on the calling thread.
void run_task_worker(const std::string& task_id);

// The client's parameters from the accepted parameters of a task.
RhTaskParameters rh_parameters_of(const json& params);

}  // namespace fotaro::generation
