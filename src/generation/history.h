#pragma once
// The newest 100 successful generations, kept in history.json (newest first) so
// that results can be found again after their task has gone. One lock
// serialises every read and write of the file; no other lock is taken under it.
//
// Routes: GET /api/history (the entries for display), DELETE
// /api/history/<entry_id> (one entry with its cached images), DELETE
// /api/history (all entries, images kept).
#include "core/json_input.h"

#include <mutex>
#include <string>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::generation {

inline constexpr std::size_t MAX_HISTORY_ENTRIES = 100;

std::mutex& history_lock();

// Puts the entry first and keeps the newest 100. A history file that cannot be
// read as an array is moved aside to history.json.bad-<YYYYmmdd-HHMMSS> (logged
// as an ERROR) and a new one started. Write failures are thrown.
void add_history_entry(json entry);

// The stored array; throws std::runtime_error when the file is malformed.
json get_history();

// The entries for the interface: all stored members, `results` rebuilt as
// addresses the interface can show, `created_at` from `time` where missing.
json history_for_display();

// Deletes the first entry's local images inside cache/ or results/, then every
// entry with that id.
void delete_history_entry(const std::string& entry_id);

void clear_history();

void register_history_routes(HttpFrame& frame);

namespace detail {
// Seconds since the epoch of a local "YYYY-MM-DD HH:MM:SS"; nullopt when it does not read so.
std::optional<double> local_time_seconds(const std::string& text);
}  // namespace detail

}  // namespace fotaro::generation
