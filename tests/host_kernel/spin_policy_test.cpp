// When a side of the call path spins before it sleeps: a bound learned from the waits a
// spin caught, the gaps seen while the CPUs idle, only its floor after waits that no spin
// could catch, and only the short spin after two looks in a row that find the thread
// preempted. The tests either stay within one 2 ms look at the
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

// One wait that a spin did not catch, `waited` long, ending at `now`.
void missed_wait(SpinPolicy& policy, std::int64_t now, std::int64_t waited) {
    ASSERT_GT(policy.budget(now), 0);
    policy.record(now, waited, false);
}

bool always_idle(std::int64_t) { return true; }
bool never_idle(std::int64_t) { return false; }

TEST(SpinPolicy, WhileTheCpusIdleASpinSpansTheGapsSeenUpToItsBound) {
    struct Case {
        const char* name;
        SpinPolicy::IdleProbe idle;
        std::int64_t missed;  // each of three waits in a row, all missed
        std::int64_t least, most;
    };
    const Case cases[] = {
        {"idle: a gap within the bound, and a quarter more", always_idle, 57 * US, 71 * US,
         150 * US},
        {"idle: a gap near the bound, the bound", always_idle, 140 * US, 150 * US, 150 * US},
        {"idle: a gap past the bound, the floor", always_idle, 300 * US, 20 * US, 20 * US},
        {"busy: the short spin's floor", never_idle, 57 * US, 20 * US, 20 * US},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinPolicy policy(150, fake_switches, c.idle);
        std::int64_t now = T0;
        for (int i = 0; i < 3; ++i) {
            now += c.missed;
            missed_wait(policy, now, c.missed);
        }
        EXPECT_GE(policy.budget(now), c.least);
        EXPECT_LE(policy.budget(now), c.most);
    }
    // Busy, quick answers: at most the short spin's bound, whatever the bound.
    SpinPolicy busy(150, fake_switches, never_idle);
    EXPECT_EQ(busy.budget(T0), 50 * US);
}

TEST(SpinPolicy, APreemptedSideSpinsOnlyTheShortSpinForAWhileThoughTheCpusIdle) {
    struct Case {
        const char* name;
        bool by_spin;  // the spin saw it, else the look at the switch count
    };
    for (Case c : {Case{"two looks at the switch count", false}, Case{"two spins cut", true}}) {
        SCOPED_TRACE(c.name);
        SpinPolicy policy(150, fake_switches, always_idle);
        switches = 10;
        std::int64_t now = T0;
        missed_wait(policy, now, 100 * US);  // the first look only takes the count
        ASSERT_GE(policy.budget(now), 100 * US);
        for (int look = 1; look <= 2; ++look) {
            now += LOOK;
            if (c.by_spin) {
                ASSERT_GT(policy.budget(now), 0);
                policy.record_preempted(now);
            } else {
                switches += 1;
                missed_wait(policy, now, 100 * US);
            }
        }
        // Short, not none: on busy CPUs a wake-up costs more than a short spin.
        now += 100 * US;
        missed_wait(policy, now, 100 * US);
        EXPECT_GT(policy.budget(now), 0);
        EXPECT_LE(policy.budget(now), 50 * US);
        EXPECT_LE(policy.budget(now + 99 * MS), 50 * US);
        // After that while, the first gap seen sizes the spin again.
        now += 101 * MS;
        missed_wait(policy, now, 100 * US);
        EXPECT_GE(policy.budget(now), 100 * US);
    }
}

// The machine's idle time as the tests set it, and how often it was read.
std::int64_t idle_total = 0;
int reads = 0;
bool readable = true;
bool fake_idle(std::int64_t& idle_ns) {
    ++reads;
    idle_ns = idle_total;
    return readable;
}

TEST(IdleCpus, IdleWithAtLeastOneCpusWorthOfIdleTimeSinceTheLastLook) {
    using host_kernel::IdleCpus;
    constexpr std::int64_t LOOK_NS = IdleCpus::LOOK_NS;
    readable = true;
    reads = 0;
    idle_total = 0;
    IdleCpus cpus(fake_idle);
    EXPECT_FALSE(cpus.idle(T0));                // one look says nothing yet
    idle_total += LOOK_NS;                      // one CPU idle throughout
    EXPECT_FALSE(cpus.idle(T0 + LOOK_NS - 1));  // too soon to look again
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(cpus.idle(T0 + LOOK_NS));
    idle_total += LOOK_NS - 1;  // a little less
    EXPECT_FALSE(cpus.idle(T0 + 2 * LOOK_NS));
    idle_total += 4 * LOOK_NS;  // four CPUs idle
    EXPECT_TRUE(cpus.idle(T0 + 3 * LOOK_NS));
    EXPECT_TRUE(cpus.idle(T0 + 4 * LOOK_NS - 1));
    EXPECT_EQ(reads, 4);
    readable = false;  // without the counts: not idle, and the next count starts afresh
    EXPECT_FALSE(cpus.idle(T0 + 5 * LOOK_NS));
    readable = true;
    idle_total += 100 * LOOK_NS;
    EXPECT_FALSE(cpus.idle(T0 + 5 * LOOK_NS));
}

TEST(IdleCpus, TheMachinesCountsAreReadable) {
    std::int64_t idle_ns = -1;
    ASSERT_TRUE(host_kernel::IdleCpus::read_proc_stat(idle_ns));
    EXPECT_GE(idle_ns, 0);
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
