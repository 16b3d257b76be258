#pragma once
// Periodic clean-up: parts of the program register passes (expired editor
// sessions, finished tasks, old cached results); one pass runs at start-up and
// then every 600 seconds on a thread of its own. Every pass also removes the
// temporary files that killed atomic writes left in the program's folders.
#include <chrono>
#include <functional>
#include <string>

namespace fotaro {

inline constexpr std::chrono::seconds CLEANUP_INTERVAL{600};
// A temporary file unchanged for this long belongs to no write still going on.
inline constexpr std::chrono::minutes STALE_TEMP_FILE_AGE{10};

void register_cleanup_pass(std::string name, std::function<void()> pass);

// Runs every registered pass once; a failing pass is logged and the others still run.
void run_cleanup_pass();

// Removes the atomic-write temporary files older than STALE_TEMP_FILE_AGE from
// the folders atomic writes go to: the data folder with its uploads/, cache/
// and results/, and the settings folder (see remove_stale_temp_files). Part of
// every pass.
void remove_stale_temp_files_of_program();

// Starts the daemon thread that runs a pass every interval.
void start_cleanup_thread(std::chrono::milliseconds interval = CLEANUP_INTERVAL);

}  // namespace fotaro
