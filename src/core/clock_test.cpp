#include "core/clock.h"

#include <gtest/gtest.h>

namespace fotaro::clock {
namespace {

TEST(MonotonicClock, NeverGoesBackAndCanBeReplacedInTests) {
    const double first = monotonic_seconds();
    EXPECT_GE(monotonic_seconds(), first);

    // Setting the wall clock does not move it.
    set_clock_for_tests([] { return TimePoint(std::chrono::seconds(0)); });
    EXPECT_GE(monotonic_seconds(), first);
    set_clock_for_tests({});

    set_monotonic_clock_for_tests([] { return 7201.5; });
    EXPECT_EQ(monotonic_seconds(), 7201.5);
    set_monotonic_clock_for_tests({});
    EXPECT_GE(monotonic_seconds(), first);
}

}  // namespace
}  // namespace fotaro::clock
