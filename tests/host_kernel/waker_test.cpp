// The kernel's wake-ups of sleeping tasks, made at once or by the waker's thread: every
// sleeper whose word changed is woken, however many come in a round, one at a time or
// together, and none is lost between rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host_kernel/region.h"
#include "waker.h"

namespace {

using host_kernel::Waker;
using host_kernel::Word32;

// Threads that each sleep on a word of their own until it changes from the value they
// saw, as a task sleeps on its state word.
struct Sleepers {
    explicit Sleepers(int count)
        : words(static_cast<std::size_t>(count)), asleep(static_cast<std::size_t>(count)) {}
    std::vector<Word32> words;
    std::vector<std::atomic<int>> asleep;  // value-initialized: 0
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;

    void start(Word32 seen) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            threads.emplace_back([this, i, seen] {
                asleep[i] = 1;
                while (host_kernel::load_acquire(words[i]) == seen) {
                    host_kernel::futex_wait(&words[i], seen);
                }
                ++woken;
            });
        }
        // Give them the time to reach their futex; a wake-up that comes before still
        // finds the word changed.
        for (std::size_t i = 0; i < words.size(); ++i) {
            while (asleep[i] == 0) {
                std::this_thread::yield();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Changes every word, then has the waker wake them `together` at a time.
    void change_and_wake(Waker& waker, Word32 to, std::size_t together) {
        std::vector<Word32*> round;
        for (std::size_t i = 0; i < words.size(); ++i) {
            host_kernel::store_release(words[i], to);
            round.push_back(&words[i]);
            if (round.size() == together || i + 1 == words.size()) {
                waker.wake(round);
                EXPECT_TRUE(round.empty());
            }
        }
    }
    bool all_woken() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (woken < static_cast<int>(words.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::thread& t : threads) {
            if (woken == static_cast<int>(words.size())) {
                t.join();
            } else {
                t.detach();  // the test fails; do not hang on them
            }
        }
        threads.clear();
        return woken == static_cast<int>(words.size());
    }
};

TEST(Waker, EverySleeperIsWokenWhetherItsWakeUpComesAloneOrWithOthers) {
    for (std::size_t together : {std::size_t{1}, std::size_t{3}, std::size_t{32}}) {
        Waker waker;
        for (Word32 round = 0; round < 3; ++round) {
            Sleepers sleepers(32);
            sleepers.start(round);
            sleepers.change_and_wake(waker, round + 1, together);
            ASSERT_TRUE(sleepers.all_woken()) << together << " at a time, round " << round;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waker.backlog() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(waker.backlog(), 0);
    }
}

TEST(Waker, AWakeUpAloneAfterABatchStillComes) {
    // Its word is handed on behind a batch the thread is still making, not woken at
    // once; either way it must come.
    Waker waker;
    for (int round = 0; round < 50; ++round) {
        Sleepers batch(8);
        Sleepers alone(1);
        batch.start(0);
        alone.start(0);
        batch.change_and_wake(waker, 1, 8);
        alone.change_and_wake(waker, 1, 1);
        ASSERT_TRUE(alone.all_woken()) << "round " << round;
        ASSERT_TRUE(batch.all_woken()) << "round " << round;
    }
}

}  // namespace
