#pragma once
// Runs foreign code (a plug-in's render, a backend patch) in a forked helper
// process, so that a crash or an endless loop in it costs that one call and
// not the service. The helper sees the caller's memory as it was at the fork
// (copy on write), so inputs need no copying; it writes its answer into a
// shared anonymous mapping made before the fork, which the caller reads.
//
// The helper runs only the given function on the calling thread's copy:
// other threads do not exist there, so the function must not wait for them
// (thread pools made before the fork, locks other threads held). Starting new
// threads is fine. The helper ends with _exit: no destructors, no atexit.
//
// Thread safety: any number of threads may call at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace fotaro {

// Why a guarded call gave no answer.
enum class GuardedFailure {
    none,
    crashed,    // killed by a signal, or left without writing its answer
    timed_out,  // killed at the time limit
    failed,     // the function threw; the message is its what()
    unavailable,
};

struct GuardedAnswer {
    GuardedFailure failure = GuardedFailure::none;
    std::string bytes;    // the answer when failure is none
    std::string message;  // for the log: what went wrong
    bool ok() const { return failure == GuardedFailure::none; }
};

// Writes the answer into out (capacity bytes at most) and gives its length;
// throws to fail (std::length_error when it does not fit).
using GuardedWork = std::function<std::size_t(char* out, std::size_t capacity)>;

// Runs work in a helper with the time limit. capacity bounds the answer; the
// mapping is reserved, not committed, so only the pages written cost memory.
GuardedAnswer run_guarded(const GuardedWork& work, std::size_t capacity, std::chrono::milliseconds time_limit);

}  // namespace fotaro
