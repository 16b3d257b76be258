#include "generation/task_store.h"

#include "core/clock.h"
#include "core/generated_files.h"
#include "core/storage.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

Mutex store_lock;
std::map<std::string, TaskRecord> records GUARDED_BY(store_lock);

bool expired(const TaskRecord& record, double now, bool by_created_at) {
    if (!is_final_state(record.state)) return false;
    std::optional<double> ended = record.finished_at;
    if (!ended && by_created_at) ended = record.created_at;
    return ended && now - *ended > FINISHED_TASK_KEEP_SECONDS;
}

double age_seconds(const fs::path& file, double now) {
    auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    return now - std::chrono::duration<double>(modified.time_since_epoch()).count();
}

}  // namespace

bool is_final_state(const std::string& state) {
    return state == STATE_SUCCESS || state == STATE_FAILED || state == STATE_CANCELLED;
}

Mutex& task_store_lock() RETURN_CAPABILITY(store_lock) { return store_lock; }

std::map<std::string, TaskRecord>& task_records() { return records; }

std::optional<TaskRecord> copy_task(const std::string& task_id) {
    MutexLock lock(store_lock);
    auto found = records.find(task_id);
    if (found == records.end()) return std::nullopt;
    return found->second;
}

bool task_still_active(const std::string& task_id) {
    MutexLock lock(store_lock);
    auto found = records.find(task_id);
    return found != records.end() && !is_final_state(found->second.state);
}

bool store_realtime_progress_if_active(const std::string& task_id, const RealtimeProgress& progress) {
    MutexLock lock(store_lock);
    auto found = records.find(task_id);
    if (found == records.end() || is_final_state(found->second.state)) return false;
    found->second.realtime_progress = progress.to_json();
    if (!progress.node_name.empty()) found->second.current_node = progress.node_name;
    return true;
}

int running_task_count() {
    MutexLock lock(store_lock);
    return static_cast<int>(
        std::ranges::count_if(records, [](const auto& item) { return !is_final_state(item.second.state); }));
}

void forget_finished_tasks() {
    const double now = clock::now_seconds();
    MutexLock lock(store_lock);
    std::erase_if(records, [&](const auto& item) { return expired(item.second, now, false); });
}

int clean_up_stale_tasks() {
    const double now = clock::now_seconds();
    std::vector<std::string> photos;
    {
        MutexLock lock(store_lock);
        for (auto it = records.begin(); it != records.end();) {
            if (expired(it->second, now, true)) {
                photos.push_back(it->second.upload_path);
                it = records.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::string& photo : photos) {
        std::error_code ignored;
        if (!photo.empty()) fs::remove(photo, ignored);
    }
    return static_cast<int>(photos.size());
}

int clean_up_orphan_uploads() {
    static const std::regex stored_photo_name("[0-9a-f]{32}_.*");
    const double now = clock::now_seconds();
    std::set<fs::path> in_use;
    {
        MutexLock lock(store_lock);
        for (const auto& [id, record] : records) in_use.insert(fs::path(record.upload_path).filename());
    }
    int removed = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(storage_paths().upload_dir, error)) {
        std::error_code entry_error;
        const fs::path name = entry.path().filename();
        if (!entry.is_regular_file(entry_error) || in_use.count(name) ||
            !std::regex_match(name.string(), stored_photo_name))
            continue;
        try {
            if (age_seconds(entry.path(), now) <= FINISHED_TASK_KEEP_SECONDS) continue;
        } catch (const fs::filesystem_error&) {
            continue;
        }
        remove_file_quietly(entry.path());
        ++removed;
    }
    return removed;
}

void clear_tasks_for_tests() {
    MutexLock lock(store_lock);
    records.clear();
}

}  // namespace fotaro::generation
