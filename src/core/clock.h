#pragma once
// All reads of the wall clock and the monotonic clock go through here so tests
// can set the time.
#include <chrono>
#include <functional>
#include <string>

namespace fotaro::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
// Seconds since the epoch, with fraction.
double now_seconds();
// Seconds on a clock that never goes back (not the wall clock), for ages and
// time limits that must not jump when the user sets the time.
double monotonic_seconds();
// Local time as YYYY-MM-DD HH:MM:SS.
std::string local_time_text(TimePoint when);

// Tests only: replace the clock; an empty function restores the real one.
void set_clock_for_tests(std::function<TimePoint()> source);
// Tests only: replace the monotonic clock; an empty function restores the real one.
void set_monotonic_clock_for_tests(std::function<double()> source);

}  // namespace fotaro::clock
