#include "core/clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace fotaro::clock {
namespace {

TimePoint at(int seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Any reading of the real wall clock is later than this (2020-09-13).
const TimePoint LONG_AGO = at(1'600'000'000);

TEST(MonotonicClock, NeverGoesBackAndTheWallClockDoesNotMoveIt) {
    const double first = monotonic_seconds();
    EXPECT_GE(monotonic_seconds(), first);
    ScopedClock epoch([] { return at(0); });
    EXPECT_GE(monotonic_seconds(), first);
}

TEST(ScopedClock, NestedOverridesPutBackTheClockBeforeThem) {
    {
        ScopedClock outer([] { return at(100); });
        EXPECT_EQ(now(), at(100));
        {
            ScopedClock inner([] { return at(200); });
            EXPECT_EQ(now(), at(200));
        }
        EXPECT_EQ(now(), at(100));
    }
    EXPECT_GT(now(), LONG_AGO);
}

TEST(ScopedClock, LeavingAScopeEarlyStillPutsTheClockBack) {
    const auto leave_early = [] {
        ScopedClock fixed([] { return at(100); });
        ScopedMonotonicClock still([] { return 7.0; });
        throw std::runtime_error("a failed check");
    };
    const double first = monotonic_seconds();
    EXPECT_THROW(leave_early(), std::runtime_error);
    EXPECT_GT(now(), LONG_AGO);
    EXPECT_GE(monotonic_seconds(), first);
}

TEST(ScopedMonotonicClock, NestedOverridesPutBackTheClockBeforeThem) {
    const double first = monotonic_seconds();
    {
        ScopedMonotonicClock outer([] { return 7201.5; });
        EXPECT_EQ(monotonic_seconds(), 7201.5);
        {
            ScopedMonotonicClock inner([] { return 9.0; });
            EXPECT_EQ(monotonic_seconds(), 9.0);
        }
        EXPECT_EQ(monotonic_seconds(), 7201.5);
    }
    EXPECT_GE(monotonic_seconds(), first);
}

}  // namespace
}  // namespace fotaro::clock
