// When a side of the call path spins before it sleeps: a bound learned from the waits a
// spin caught, and sleeps at once after waits it did not catch, more of them the longer
// the row. All within one 2 ms look at the preemption count, so the machine's load does
// not enter.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host_kernel/spin.h"

namespace {

using host_kernel::SpinPolicy;

constexpr std::int64_t US = 1000;
constexpr std::int64_t T0 = 1000000000;  // a steady-clock time; every step stays within 2 ms

TEST(SpinPolicy, OffSpinsNever) {
    SpinPolicy off(0);
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(off.budget(T0), 0);
}

TEST(SpinPolicy, TheBudgetFollowsTheWaitsThatASpinCaughtWithinItsBounds) {
    SpinPolicy policy(50);
    ASSERT_TRUE(policy.enabled());
    EXPECT_EQ(policy.budget(T0), 50 * US);  // before any wait: the bound
    std::int64_t now = T0;
    for (int i = 0; i < 64; ++i) {
        ASSERT_GT(policy.budget(now), 0);
        now += 1 * US;
        policy.record(now, 1 * US, true);
    }
    // Answers within a microsecond: the spin shrinks to its floor, not below.
    EXPECT_EQ(policy.budget(now), 10 * US);
    for (int i = 0; i < 64; ++i) {
        ASSERT_GT(policy.budget(now), 0);
        now += 4 * US;
        policy.record(now, 4 * US, true);
    }
    std::int64_t budget = policy.budget(now);
    EXPECT_GT(budget, 25 * US);
    EXPECT_LE(budget, 50 * US);
    // A bound below the floor is the bound.
    SpinPolicy small(5);
    EXPECT_EQ(small.budget(T0), 5 * US);
}

TEST(SpinPolicy, MissesInARowSleepThroughMoreWaitsAndACatchEndsThat) {
    SpinPolicy policy(50);
    std::int64_t now = T0;
    // Which of the next waits spin, after each miss in a row.
    std::vector<int> sleeps_after_miss;
    for (int miss = 0; miss < 5; ++miss) {
        ASSERT_GT(policy.budget(now), 0) << "miss " << miss;
        now += 50 * US;
        policy.record(now, 50 * US, false);
        int slept = 0;
        while (policy.budget(now) == 0 && slept < 100) {
            ++slept;
            policy.record(now, 200 * US, false);  // a sleep is neither catch nor miss
        }
        sleeps_after_miss.push_back(slept);
    }
    EXPECT_EQ(sleeps_after_miss, (std::vector<int>{0, 1, 3, 7, 15}));
    // The wait that spun after those sleeps was caught: the row is over.
    now += 2 * US;
    policy.record(now, 2 * US, true);
    ASSERT_GT(policy.budget(now), 0);
    policy.record(now, 50 * US, false);
    EXPECT_GT(policy.budget(now), 0);  // a first miss again: no sleep yet
}

}  // namespace
