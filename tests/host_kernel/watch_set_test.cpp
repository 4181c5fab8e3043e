// The set of polled tasks: a stretch lasts the spin policy's budget from the answer that
// began it and each answer within it extends it, the longest polled gives way first, and
// the end takes every task out.
#include "watch_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

namespace hk = host_kernel;

constexpr int SPIN_US = 50;
constexpr std::size_t CAPACITY = 3;

long never_preempted() { return 0; }

// What the policy gives for a first wait: the length of a stretch that begins now.
std::int64_t first_budget() {
    hk::SpinPolicy policy(SPIN_US, never_preempted);
    return policy.budget(0);
}

TEST(WatchSet, AStretchLastsOneBudgetFromEachAnswerWithinIt) {
    hk::WatchSet set(SPIN_US, CAPACITY, never_preempted);
    const std::int64_t window = first_budget();
    ASSERT_GT(window, 0);
    EXPECT_FALSE(set.polling(0));  // nothing to poll

    ASSERT_TRUE(set.extend(1000));
    set.add(7);
    EXPECT_TRUE(set.polling(1000 + window - 1));
    EXPECT_FALSE(set.polling(1000 + window));

    // An answer half-way extends the stretch from then, by the same budget.
    ASSERT_TRUE(set.extend(1000 + window / 2));
    EXPECT_TRUE(set.polling(1000 + window / 2 + window - 1));
    EXPECT_FALSE(set.polling(1000 + window / 2 + window));

    // An answer that comes after the stretch ran out begins a new one, not an extension.
    const std::int64_t later = 1000 + 4 * window;
    ASSERT_TRUE(set.extend(later));
    EXPECT_TRUE(set.polling(later + window - 1));
    EXPECT_FALSE(set.polling(later + window));
}

TEST(WatchSet, TheLongestPolledGivesWayAndTheEndTakesEveryTaskOut) {
    hk::WatchSet set(SPIN_US, CAPACITY, never_preempted);
    ASSERT_TRUE(set.extend(0));
    for (int fd : {4, 5, 6}) {
        EXPECT_EQ(set.make_room(), -1) << fd;
        set.add(fd);
    }
    EXPECT_EQ(set.make_room(), 4);
    set.add(8);
    set.forget(5);
    set.forget(42);  // not polled: nothing changes
    EXPECT_EQ(set.fds(), (std::vector<int>{6, 8}));
    EXPECT_TRUE(set.polling(1));

    EXPECT_EQ(set.end(1), (std::vector<int>{6, 8}));
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.polling(1));  // within the old stretch, yet nothing is polled
}

TEST(WatchSet, WithSpinningOffNoTaskIsPolled) {
    hk::WatchSet set(0, CAPACITY, never_preempted);
    EXPECT_FALSE(set.enabled());
    EXPECT_FALSE(set.extend(0));
    EXPECT_FALSE(set.polling(0));
}

}  // namespace
