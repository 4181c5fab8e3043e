// When a side of the call path spins before it sleeps: a bound learned from the waits a
// spin caught, only its floor after waits it did not catch, and a pause after two looks in
// a row that find the thread preempted. The tests either stay within one 2 ms look at the
// preemption count or give the count themselves, so the machine's load does not enter.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "host_kernel/spin.h"

namespace {

using host_kernel::SpinPolicy;

constexpr std::int64_t US = 1000;
constexpr std::int64_t T0 = 1000000000;  // a steady-clock time; every step stays within 2 ms
constexpr std::int64_t MS = 1000 * US;
constexpr std::int64_t LOOK = 2 * MS;  // how often the policy looks at the switch count

// The forced context switches of the calling thread, as the tests set them.
thread_local long switches = 0;
long fake_switches() { return switches; }

// One wait that a spin caught, at `now`.
void caught_wait(SpinPolicy& policy, std::int64_t now) {
    ASSERT_GT(policy.budget(now), 0);
    policy.record(now, 1 * US, true);
}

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
    // Answers within a microsecond: the spin shrinks to its floor (what a wake-up costs),
    // not below.
    EXPECT_EQ(policy.budget(now), 20 * US);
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

TEST(SpinPolicy, MissesInARowShortenTheSpinToItsFloorAndACatchEndsThat) {
    SpinPolicy policy(50);
    std::int64_t now = T0;
    for (int i = 0; i < 64; ++i) {  // answers within 6 us: a spin of 48 us
        ASSERT_GT(policy.budget(now), 0);
        now += 6 * US;
        policy.record(now, 6 * US, true);
    }
    std::int64_t learned = policy.budget(now);
    ASSERT_GT(learned, 40 * US);
    // What the spin is after each miss in a row: one miss may be chance, and a spin always
    // follows, so the first quick answer is caught again.
    std::vector<std::int64_t> spins;
    for (int miss = 0; miss < 4; ++miss) {
        now += 300 * US;
        policy.record(now, 300 * US, false);
        spins.push_back(policy.budget(now));
    }
    EXPECT_EQ(spins, (std::vector<std::int64_t>{learned, 20 * US, 20 * US, 20 * US}));
    now += 2 * US;
    policy.record(now, 2 * US, true);
    EXPECT_GT(policy.budget(now), 20 * US);  // the learned spin again
    // A wait that slept at once is neither catch nor miss.
    SpinPolicy quiet(50);
    quiet.record(T0, 300 * US, false);
    EXPECT_EQ(quiet.budget(T0), 50 * US);
}

TEST(SpinPolicy, TwoLooksInARowThatFindTheThreadPreemptedStopTheSpinningForAWhile) {
    SpinPolicy policy(50, fake_switches);
    switches = 10;
    std::int64_t now = T0;
    caught_wait(policy, now);  // the first look only takes the count
    for (int look = 1; look <= 2; ++look) {
        switches += 1;
        now += LOOK;
        caught_wait(policy, now);
    }
    EXPECT_EQ(policy.budget(now), 0);
    EXPECT_EQ(policy.budget(now + 99 * MS), 0);
    EXPECT_GT(policy.budget(now + 101 * MS), 0);
}

TEST(SpinPolicy, AnotherThreadsSwitchCountIsNoPreemptionOfThisOne) {
    // A process that waits from three threads in turn, each with a count of its own: the
    // counts differ, but no thread was preempted.
    SpinPolicy policy(50, fake_switches);
    std::int64_t now = T0;
    for (long count : {0L, 100L, 200L, 300L}) {
        std::thread waiter([&policy, now, count] {
            switches = count;
            caught_wait(policy, now);
        });
        waiter.join();
        now += LOOK;
    }
    EXPECT_GT(policy.budget(now), 0);
}

}  // namespace
