// The plugin's call thread: calls from many threads at once are made never two at a time,
// each returning to its caller only once made; one that finds no call in progress and the
// thread asleep is made by its caller, the others on the one thread; calls queued before a stop are
// still made; without the thread the caller makes the call itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/spin.h"
#include "support/process.h"
#include "tools/nbdkit_ramdisk/call_thread.h"

namespace {

using nbd_ramdisk::CallThread;

TEST(CallThread, CallsFromManyThreadsAreMadeOneAtATimeByTheirCallerOrTheOneThread) {
    constexpr int CALLERS = 8;
    constexpr int CALLS_EACH = 200;
    CallThread calls;
    ASSERT_TRUE(calls.start());
    std::thread::id maker;  // of the calls not made by their callers
    std::atomic<bool> other_maker{false};
    std::atomic<int> by_caller{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int made = 0;  // only the call thread touches it
    std::atomic<int> returned_early{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&] {
            std::thread::id caller = std::this_thread::get_id();
            for (int n = 0; n < CALLS_EACH; ++n) {
                bool done = false;
                calls.run([&] {
                    if (inside.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    ++made;
                    if (std::this_thread::get_id() == caller) {
                        ++by_caller;
                    } else if (maker == std::thread::id()) {
                        maker = std::this_thread::get_id();
                    } else if (maker != std::this_thread::get_id()) {
                        other_maker = true;
                    }
                    if (n % 50 == 0) {
                        // Long enough that a caller which did not wait would be seen.
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    done = true;
                    inside.fetch_sub(1);
                });
                if (!done) {
                    ++returned_early;
                }
            }
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    calls.stop();
    EXPECT_EQ(made, CALLERS * CALLS_EACH);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(other_maker);
    EXPECT_NE(maker, std::thread::id());  // some were queued and made on the thread
    EXPECT_NE(maker, std::this_thread::get_id());
    EXPECT_EQ(returned_early, 0);
    // Alone, once the thread has stopped spinning for more and sleeps, a call is made by
    // its caller.
    ASSERT_TRUE(calls.start());
    std::thread::id alone;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alone != std::this_thread::get_id() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        calls.run([&] { alone = std::this_thread::get_id(); });
    }
    EXPECT_EQ(alone, std::this_thread::get_id());
    calls.stop();
}

// Joins the threads once each has finished, or ends the test program: a caller that never
// returns waits for a wake-up that was lost, and cannot be joined.
void join_or_end(std::vector<std::thread>& threads, const std::atomic<int>& finished) {
    auto deadline = support::Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (finished.load() < static_cast<int>(threads.size())) {
        if (support::Clock::now() > deadline) {
            std::fprintf(stderr, "%d of %zu callers never returned: a wake-up was lost\n",
                         static_cast<int>(threads.size()) - finished.load(), threads.size());
            std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

// With no spin the thread sleeps as soon as the queue is empty, so every call queued for
// it needs its wake-up, and every caller its own: in bursts from several callers, and for
// a call that meets another in progress while the thread sleeps.
TEST(CallThread, EveryQueuedCallReachesAThreadThatSleepsAtOnceAndReturnsToItsCaller) {
    const char* before = std::getenv(host_kernel::TASK_SPIN_ENV);
    std::string kept = before != nullptr ? before : "";
    setenv(host_kernel::TASK_SPIN_ENV, "0", 1);
    CallThread calls;
    ASSERT_TRUE(calls.start());
    constexpr int CALLERS = 4;
    constexpr int CALLS_EACH = 2000;
    std::atomic<int> on_thread{0};
    std::atomic<int> made{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&, i] {
            std::thread::id caller = std::this_thread::get_id();
            for (int n = 0; n < CALLS_EACH; ++n) {
                calls.run([&] {
                    ++made;
                    if (std::this_thread::get_id() != caller) {
                        ++on_thread;
                    }
                    if (n % 100 == 0) {
                        // Others come meanwhile, on one CPU as well.
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                });
                if ((n + i) % 7 == 0) {
                    std::this_thread::yield();
                }
            }
            ++finished;
        });
    }
    join_or_end(callers, finished);
    EXPECT_EQ(made, CALLERS * CALLS_EACH);
    EXPECT_GT(on_thread, 0);
    // A call that meets one in progress, round after round, with the thread asleep
    // before each: it is queued, and the thread is woken for it whoever makes the first.
    constexpr int ROUNDS = 100;
    int second_on_thread = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::atomic<bool> first_begun{false};
        std::atomic<bool> second_comes{false};
        finished = 0;
        callers.clear();
        callers.emplace_back([&] {
            calls.run([&] {
                first_begun = true;
                while (!second_comes) {
                    std::this_thread::yield();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            ++finished;
        });
        callers.emplace_back([&] {
            while (!first_begun) {
                std::this_thread::yield();
            }
            std::thread::id caller = std::this_thread::get_id();
            second_comes = true;
            calls.run([&] { second_on_thread += std::this_thread::get_id() != caller ? 1 : 0; });
            ++finished;
        });
        join_or_end(callers, finished);
    }
    // Most met the first in progress (a caller preempted for long may come after it).
    EXPECT_GT(second_on_thread, ROUNDS / 2);
    calls.stop();
    if (before != nullptr) {
        setenv(host_kernel::TASK_SPIN_ENV, kept.c_str(), 1);
    } else {
        unsetenv(host_kernel::TASK_SPIN_ENV);
    }
}

TEST(CallThread, AStopWaitsForTheCallsQueuedAndLaterCallsRunOnTheCaller) {
    CallThread calls;
    ASSERT_TRUE(calls.start());
    std::atomic<bool> release{false};
    std::atomic<int> made{0};
    std::atomic<bool> slow_begun{false};
    std::thread slow([&] {
        calls.run([&] {
            slow_begun = true;
            while (!release) {
                std::this_thread::yield();
            }
            ++made;
        });
    });
    // The slow call is in progress before anything else comes (on a busy machine a
    // thread may start late).
    while (!slow_begun) {
        std::this_thread::yield();
    }
    std::thread queued([&] { calls.run([&] { ++made; }); });
    // A call that comes while the stop runs is made by the thread or by its caller.
    int made_at_stop = -1;
    std::thread stopper([&] {
        calls.stop();
        made_at_stop = made;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    slow.join();
    queued.join();
    stopper.join();
    EXPECT_EQ(made, 2);
    EXPECT_GE(made_at_stop, 1);  // the slow call was made before the thread ended
    EXPECT_FALSE(calls.running());

    std::thread::id maker;
    calls.run([&] { maker = std::this_thread::get_id(); });
    EXPECT_EQ(maker, std::this_thread::get_id());
    // And it starts again, as nbdkit may load the plugin once more: a call that comes
    // while another is made goes to the thread again.
    ASSERT_TRUE(calls.start());
    std::atomic<bool> inside{false};
    release = false;
    std::thread first([&] {
        calls.run([&] {
            inside = true;
            while (!release) {
                std::this_thread::yield();
            }
        });
    });
    while (!inside) {
        std::this_thread::yield();
    }
    std::thread second([&] {
        std::thread::id caller = std::this_thread::get_id();
        calls.run(
            [&] { maker = std::this_thread::get_id() == caller ? caller : std::thread::id(); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(maker, std::thread::id());  // not made on its caller's thread
    calls.stop();
}

}  // namespace
