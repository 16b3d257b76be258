#pragma once
// The generation tasks of this run, in memory only: one record per submitted
// photo, guarded by one lock. Every read or write of a record happens under it,
// and nothing slow (a RunningHub call, a download, a sleep) ever does. The rule
// is checked by clang's -Wthread-safety (scripts/check-thread-safety.sh).
#include "core/json_input.h"
#include "core/mutex.h"
#include "generation/realtime_progress.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::generation {

inline constexpr const char* STATE_PENDING = "PENDING";
inline constexpr const char* STATE_QUEUED = "QUEUED";
inline constexpr const char* STATE_PROCESSING = "PROCESSING";
inline constexpr const char* STATE_FINALIZING = "FINALIZING";
inline constexpr const char* STATE_RETRYING = "RETRYING";
inline constexpr const char* STATE_SUCCESS = "SUCCESS";
inline constexpr const char* STATE_FAILED = "FAILED";
inline constexpr const char* STATE_CANCELLED = "CANCELLED";

// Finished tasks stay answerable this long.
inline constexpr double FINISHED_TASK_KEEP_SECONDS = 3600;

struct TaskRecord {
    std::string task_id;
    std::string state = STATE_PENDING;
    double created_at = 0;
    json params = json::object();  // the accepted parameters
    std::string upload_path;       // the stored photo
    json upload_image_info = json::object();
    std::string api_key;  // never shown to the interface
    std::optional<std::string> rh_task_id;
    std::string net_wss_url;
    ordered_json realtime_progress;  // null when none
    std::vector<std::string> result_urls;
    std::optional<std::string> error;
    std::optional<double> finished_at;
    int percent = 0;
    std::string current_node;
    std::string progress_text;
    std::string status_label;
    ordered_json consume_coins;  // null when none
    std::optional<int> retry_count;
    std::optional<int> max_retries;
    std::optional<double> poll_interval;
};

bool is_final_state(const std::string& state);

// The task-store lock and the records it guards: hold the lock (MutexLock) for
// as long as the map or a reference into it is in use.
Mutex& task_store_lock();
std::map<std::string, TaskRecord>& task_records() REQUIRES(task_store_lock());

// A copy of one record, taken under the lock.
std::optional<TaskRecord> copy_task(const std::string& task_id);

// The realtime listener's only ways to a record, each one hold of the lock.
// Whether the task exists and its state is not final.
bool task_still_active(const std::string& task_id);
// When the task is still active: stores the realtime record, and its node name
// (when it has one) as the current node. False, storing nothing, otherwise.
bool store_realtime_progress_if_active(const std::string& task_id, const RealtimeProgress& progress);

// How many tasks have not reached a final state (the main window asks before
// closing while any run). One hold of the lock.
int running_task_count();

// Before every request: forgets final tasks that ended more than an hour ago.
// Touches no files.
void forget_finished_tasks();

// Clean-up pass: forgets final tasks older than an hour (finished_at, else
// created_at) and deletes their stored photos. Gives how many went.
int clean_up_stale_tasks();

// Clean-up pass: stored photos in uploads/ (32 hex digits and "_") that no task
// refers to and that are older than an hour, left behind by an earlier run.
int clean_up_orphan_uploads();

// Tests only.
void clear_tasks_for_tests();

}  // namespace fotaro::generation
