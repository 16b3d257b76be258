/*
 * Hands out the clock and the sleep used by generation tasks: the steady clock and a real thread
 * sleep, unless a test has set its own pair.
 */
#include "generation/task_timing.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace fotaro::generation {
namespace {

TaskTiming real_timing() {
    return {[] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
            [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

// Guards test_timing, which a test may set while worker threads ask for it.
std::mutex timing_lock;
std::optional<TaskTiming> test_timing;

}  // namespace

TaskTiming task_timing() {
    std::lock_guard lock(timing_lock);
    // The caller keeps its copy, so a later replacement reaches only later calls.
    return test_timing ? *test_timing : real_timing();
}

void set_task_timing_for_tests(std::optional<TaskTiming> timing) {
    std::lock_guard lock(timing_lock);
    test_timing = std::move(timing);
}

}  // namespace fotaro::generation
