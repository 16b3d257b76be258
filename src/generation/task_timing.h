#pragma once
// The one timing of generation tasks: a monotonic clock for the poll window and
// the sleeps between polls and attempts. Tests replace it with a fake clock that
// a sleep moves forward, so half an hour of polling takes milliseconds.
#include <functional>
#include <optional>

namespace fotaro::generation {

struct TaskTiming {
    std::function<double()> monotonic_seconds;
    std::function<void(double seconds)> sleep;
};

// The timing in force (a copy, so callers need no lock).
TaskTiming task_timing();

// Tests only: replace the timing; nullopt restores the real one.
void set_task_timing_for_tests(std::optional<TaskTiming> timing);

}  // namespace fotaro::generation
