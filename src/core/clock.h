#pragma once
// All reads of the wall clock go through here so tests can set the time.
#include <chrono>
#include <functional>
#include <string>

namespace fotaro::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
// Seconds since the epoch, with fraction.
double now_seconds();
// Local time as YYYY-MM-DD HH:MM:SS.
std::string local_time_text(TimePoint when);

// Tests only: replace the clock; an empty function restores the real one.
void set_clock_for_tests(std::function<TimePoint()> source);

}  // namespace fotaro::clock
