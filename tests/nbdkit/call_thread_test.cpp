// The plugin's call thread: calls from many threads at once are made never two at a time,
// each returning to its caller only once made; one that finds no call in progress and the
// thread asleep is made by its caller, the others on the one thread; calls queued before a stop are
// still made; without the thread the caller makes the call itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
