#include "core/clock.h"

#include <ctime>
#include <mutex>

namespace fotaro::clock {
namespace {
std::mutex clock_mutex;
std::function<TimePoint()> clock_source;
std::function<double()> monotonic_source;
}  // namespace

TimePoint now() {
    std::lock_guard lock(clock_mutex);
    return clock_source ? clock_source() : std::chrono::system_clock::now();
}

double now_seconds() {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
}

double monotonic_seconds() {
    std::lock_guard lock(clock_mutex);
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

void set_clock_for_tests(std::function<TimePoint()> source) {
    std::lock_guard lock(clock_mutex);
    clock_source = std::move(source);
}

void set_monotonic_clock_for_tests(std::function<double()> source) {
    std::lock_guard lock(clock_mutex);
    monotonic_source = std::move(source);
}

}  // namespace fotaro::clock
