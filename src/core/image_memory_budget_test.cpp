// The process-wide image memory budget: reservations add up, a job that does
// not fit waits and then fails busy, a release lets a waiting job in, and a
// job larger than the budget runs alone.
#include "core/image_memory_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace fotaro {
namespace {

using namespace std::chrono_literals;

TEST(ImageMemoryBudget, ReservationsAddUpAndEndWithTheirHolder) {
    ImageMemoryBudget budget(100, 20ms);
    {
        ImageMemoryBudget::Reservation first = budget.reserve(60);
        ImageMemoryBudget::Reservation second = budget.reserve(40);
        EXPECT_EQ(budget.in_use(), 100u);
        EXPECT_THROW(budget.reserve(1), SystemBusy);
        ImageMemoryBudget::Reservation moved = std::move(first);
        EXPECT_EQ(first.bytes(), 0u);
        EXPECT_EQ(budget.in_use(), 100u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    // Larger than the whole budget: runs when alone, not beside another.
    ImageMemoryBudget::Reservation huge = budget.reserve(500);
    EXPECT_THROW(budget.reserve(500), SystemBusy);
}

// A cache's reservation never waits: what does not fit now is refused at once.
TEST(ImageMemoryBudget, TryReserveTakesOnlyWhatFitsNow) {
    ImageMemoryBudget budget(100, 60s);
    ImageMemoryBudget::Reservation first = budget.try_reserve(70);
    EXPECT_EQ(first.bytes(), 70u);
    EXPECT_EQ(budget.try_reserve(31).bytes(), 0u);
    EXPECT_EQ(budget.in_use(), 70u);
    EXPECT_EQ(budget.try_reserve(30).bytes(), 30u);  // released again at once
    first = {};
    EXPECT_EQ(budget.try_reserve(101).bytes(), 0u);  // not even alone
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ImageMemoryBudget, AReleaseLetsAWaitingJobIn) {
    ImageMemoryBudget budget(100, 60s);
    std::optional<ImageMemoryBudget::Reservation> held = budget.reserve(80);
    std::thread waiter([&] {
        ImageMemoryBudget::Reservation mine = budget.reserve(50);
        EXPECT_EQ(mine.bytes(), 50u);
    });
    held.reset();
    waiter.join();
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ImageMemoryBudget, BusyMessageIsTheUsersText) { EXPECT_STREQ(SystemBusy().what(), "系统繁忙，请稍后重试"); }

}  // namespace
}  // namespace fotaro
