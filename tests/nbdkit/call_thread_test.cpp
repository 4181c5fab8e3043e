// The plugin's call thread: calls from many threads at once are made on that one thread,
// never two at a time, each returning to its caller only once made; calls queued before
// a stop are still made; without the thread the caller makes the call itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/nbdkit_ramdisk/call_thread.h"

namespace {

using nbd_ramdisk::CallThread;

TEST(CallThread, CallsFromManyThreadsAreMadeOnOneThreadOneAtATime) {
    constexpr int CALLERS = 8;
    constexpr int CALLS_EACH = 200;
    CallThread calls;
    ASSERT_TRUE(calls.start());
    std::thread::id maker;
    std::atomic<bool> other_maker{false};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int made = 0;  // only the call thread touches it
    std::atomic<int> returned_early{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&] {
            for (int n = 0; n < CALLS_EACH; ++n) {
                bool done = false;
                calls.run([&] {
                    if (inside.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    if (made++ == 0) {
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
    EXPECT_NE(maker, std::this_thread::get_id());
    EXPECT_EQ(returned_early, 0);
}

TEST(CallThread, AStopWaitsForTheCallsQueuedAndLaterCallsRunOnTheCaller) {
    CallThread calls;
    ASSERT_TRUE(calls.start());
    std::atomic<bool> release{false};
    std::atomic<int> made{0};
    std::thread slow([&] {
        calls.run([&] {
            while (!release) {
                std::this_thread::yield();
            }
            ++made;
        });
    });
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
    // And it starts again, as nbdkit may load the plugin once more.
    ASSERT_TRUE(calls.start());
    calls.run([&] { maker = std::this_thread::get_id(); });
    EXPECT_NE(maker, std::this_thread::get_id());
    calls.stop();
}

}  // namespace
