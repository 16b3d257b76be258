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

// Tests only: source is the wall clock while the object lives (an empty function
// means the real one); its end puts back the clock that was in force before, so
// overrides nest and an assertion that leaves a test early leaves no override
// behind. Create and destroy on one thread, innermost first.
class ScopedClock {
public:
    explicit ScopedClock(std::function<TimePoint()> source);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::function<TimePoint()> previous_;
};

// Tests only: as ScopedClock, for monotonic_seconds().
class ScopedMonotonicClock {
public:
    explicit ScopedMonotonicClock(std::function<double()> source);
    ~ScopedMonotonicClock();
    ScopedMonotonicClock(const ScopedMonotonicClock&) = delete;
    ScopedMonotonicClock& operator=(const ScopedMonotonicClock&) = delete;

private:
    std::function<double()> previous_;
};

}  // namespace fotaro::clock
