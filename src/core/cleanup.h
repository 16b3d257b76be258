#pragma once
// Periodic clean-up: parts of the program register passes (expired editor
// sessions, finished tasks, old cached results); one pass runs at start-up and
// then every 600 seconds on a thread of its own.
#include <chrono>
#include <functional>
#include <string>

namespace fotaro {

inline constexpr std::chrono::seconds CLEANUP_INTERVAL{600};

void register_cleanup_pass(std::string name, std::function<void()> pass);

// Runs every registered pass once; a failing pass is logged and the others still run.
void run_cleanup_pass();

// Starts the daemon thread that runs a pass every interval.
void start_cleanup_thread(std::chrono::milliseconds interval = CLEANUP_INTERVAL);

}  // namespace fotaro
