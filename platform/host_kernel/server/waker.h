// The futex wake-ups of sleeping tasks, off the loop's thread when there are several at
// once. A wake-up costs the waker microseconds of its own (more when the task is still on
// its way to sleep, or its CPU idles), and with many tasks asleep the loop's one thread
// would spend its time waking them instead of serving their calls. So the loop collects
// the wake-ups of a round and passes them here: one alone, with nothing else to wake, is
// made at once on the loop's thread (the quickest way for a single task); more go to a
// thread of the waker's own, which makes them while the loop serves on.
//
// A word may be woken after its region has gone (the task ended meanwhile): the wake-up
// then fails, or wakes whatever sleeps on that memory now, which looks again and sleeps
// on; every sleeper here checks its word after waking.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "host_kernel/region.h"

namespace host_kernel {

class Waker {
  public:
    Waker() = default;
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Wakes the sleeper of each word, now or soon; empties words.
    void wake(std::vector<Word32*>& words);

    // Wake-ups handed to the thread and not yet made (for tests).
    int backlog() const { return backlog_.load(std::memory_order_acquire); }

  private:
    bool start();
    void serve();
    void post();

    std::mutex lock_;
    std::vector<Word32*> pending_;
    std::atomic<int> backlog_{0};
    std::atomic<std::uint32_t> posted_{0};
    std::atomic<std::uint32_t> sleeps_{0};
    std::atomic<bool> stopping_{false};
    bool failed_ = false;  // no thread could be started: every wake-up is made at once
    std::thread thread_;
};

}  // namespace host_kernel
