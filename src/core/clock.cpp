#include "core/clock.h"

#include "core/mutex.h"

#include <ctime>
#include <utility>

namespace fotaro::clock {
namespace {
// Held while a test's source runs, so a source must not read the clock itself.
Mutex clock_mutex;
std::function<TimePoint()> clock_source GUARDED_BY(clock_mutex);
std::function<double()> monotonic_source GUARDED_BY(clock_mutex);
}  // namespace

TimePoint now() {
    MutexLock lock(clock_mutex);
    return clock_source ? clock_source() : std::chrono::system_clock::now();
}

double now_seconds() { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

double monotonic_seconds() {
    MutexLock lock(clock_mutex);
    if (monotonic_source) return monotonic_source();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string local_time_text(TimePoint when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

ScopedClock::ScopedClock(std::function<TimePoint()> source) {
    MutexLock lock(clock_mutex);
    previous_ = std::exchange(clock_source, std::move(source));
}

ScopedClock::~ScopedClock() {
    MutexLock lock(clock_mutex);
    clock_source = std::move(previous_);
}

ScopedMonotonicClock::ScopedMonotonicClock(std::function<double()> source) {
    MutexLock lock(clock_mutex);
    previous_ = std::exchange(monotonic_source, std::move(source));
}

ScopedMonotonicClock::~ScopedMonotonicClock() {
    MutexLock lock(clock_mutex);
    monotonic_source = std::move(previous_);
}

}  // namespace fotaro::clock
