#pragma once
// The journal of unfinished cloud tasks: one entry per task whose cloud task
// was created and has not yet ended here, so that a task paid for is fetched
// even when the program stops before it ends. An entry holds the cloud task
// id, the id of the key it runs under (never the key itself), the parameters
// and the creation time. Kept in task_journal.json beside the settings,
// replaced atomically on every change. All functions may be called from any
// thread; failures to write are logged, never thrown.
#include "core/json_input.h"

#include <string>
#include <vector>

namespace fotaro::generation {

struct JournalEntry {
    std::string task_id;
    std::string rh_task_id;
    std::string key_id;  // empty when the key is no longer in the key store
    json params = json::object();
    double created_at = 0;
};

// Adds or replaces the task's entry; the key is stored as its key-store id.
void journal_task(const std::string& task_id, const std::string& rh_task_id, const std::string& key, const json& params,
                  double created_at);
// Removes the task's entry, if any.
void unjournal_task(const std::string& task_id);
// The entries as stored; a missing or unreadable journal has none.
std::vector<JournalEntry> journaled_tasks();

// At start: every journaled task becomes a task record again and a worker
// polls its cloud task to the end (results cached, history recorded). Entries
// whose key is gone end FAILED. Gives how many were resumed.
int resume_journaled_tasks();

}  // namespace fotaro::generation
