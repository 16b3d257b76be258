#include "generation/task_journal.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/storage.h"
#include "generation/api_keys.h"
#include "generation/task_store.h"
#include "generation/task_worker.h"

#include <filesystem>
#include <mutex>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

// Guards the journal file: each change is a read, an edit and an atomic write.
std::mutex journal_mutex;

fs::path journal_file() { return storage_paths().settings_dir / "task_journal.json"; }

json read_journal() {
    try {
        if (!fs::exists(journal_file())) return json::object();
        JsonInput<json> input = read_json_input<json>(read_file_bytes(journal_file(), 4 * 1024 * 1024));
        if (input.status == JsonInputStatus::object) return std::move(input.value);
        logger().warning("Task journal unreadable; starting empty: " + input.problem);
    } catch (const std::exception& error) {
        logger().warning(std::string("Task journal unreadable; starting empty: ") + error.what());
    }
    return json::object();
}

void write_journal(const json& journal) {
    try {
        write_file_atomic(journal_file(), journal.dump(2));
    } catch (const std::exception& error) {
        logger().error(std::string("Task journal not written: ") + error.what());
    }
}

// The key-store id of a key value; empty when it is not stored.
std::string key_id_of(const std::string& key) {
    for (const json& item : list_api_keys(true)) {
        if (item.value("apiKey", "") == key) return item.value("id", "");
    }
    return "";
}

std::string key_of_id(const std::string& id) {
    if (id.empty()) return "";
    for (const json& item : list_api_keys(true)) {
        if (item.value("id", "") == id) return item.value("apiKey", "");
    }
    return "";
}

}  // namespace

void journal_task(const std::string& task_id, const std::string& rh_task_id, const std::string& key, const json& params,
                  double created_at) {
    std::string key_id;
    try {
        key_id = key_id_of(key);
    } catch (const std::exception& error) {
        logger().warning(std::string("Task journal: key store unreadable: ") + error.what());
    }
    std::lock_guard lock(journal_mutex);
    json journal = read_journal();
    journal[task_id] = {{"rh_task_id", rh_task_id}, {"key_id", key_id}, {"params", params}, {"created_at", created_at}};
    write_journal(journal);
}

void unjournal_task(const std::string& task_id) {
    std::lock_guard lock(journal_mutex);
    json journal = read_journal();
    if (journal.erase(task_id) > 0) write_journal(journal);
}

std::vector<JournalEntry> journaled_tasks() {
    json journal;
    {
        std::lock_guard lock(journal_mutex);
        journal = read_journal();
    }
    std::vector<JournalEntry> entries;
    for (const auto& [task_id, item] : journal.items()) {
        if (!item.is_object() || !item.value("rh_task_id", json()).is_string()) continue;
        entries.push_back({task_id, item["rh_task_id"], item.value("key_id", ""), item.value("params", json::object()),
                           item.value("created_at", 0.0)});
    }
    return entries;
}

int resume_journaled_tasks() {
    int resumed = 0;
    for (const JournalEntry& entry : journaled_tasks()) {
        TaskRecord record;
        record.task_id = entry.task_id;
        record.created_at = entry.created_at;
        record.params = entry.params;
        record.rh_task_id = entry.rh_task_id;
        record.state = STATE_PROCESSING;
        record.progress_text = "程序重启后继续获取云端任务结果";
        try {
            record.api_key = key_of_id(entry.key_id);
        } catch (const std::exception& error) {
            logger().warning(std::string("Task journal: key store unreadable: ") + error.what());
        }
        if (record.api_key.empty()) {
            record.state = STATE_FAILED;
            record.error = "程序重启后无法继续：任务所用的 API Key 已不在密钥管理中";
            record.finished_at = clock::now_seconds();
        }
        {
            MutexLock lock(task_store_lock());
            if (task_records().count(entry.task_id)) continue;
            task_records()[entry.task_id] = record;
        }
        if (record.state == STATE_FAILED) {
            logger().error("Journaled task " + entry.task_id + " cannot resume: its key is gone");
            unjournal_task(entry.task_id);
            continue;
        }
        logger().info("Resuming journaled task " + entry.task_id + " (cloud task " + entry.rh_task_id + ")");
        start_task_worker(entry.task_id);
        ++resumed;
    }
    return resumed;
}

}  // namespace fotaro::generation
