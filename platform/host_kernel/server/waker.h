// The futex wake-ups of sleeping tasks, made by whoever makes them soonest. A wake-up
// costs the waker microseconds of its own (more when the task is still on its way to
// sleep, or its CPU idles), and with many tasks asleep the loop's one thread would spend
// its time waking them instead of serving their calls; but a thread that must itself be
// woken first adds a whole wake-up to each one it makes. So the loop collects the
// wake-ups of a round and passes them here:
//
// - the tasks that serve a registered port (a driver: every client waits on it) are
//   woken first and at once, on the loop's thread, never queued behind clients;
// - the rest go to the waker's own thread when it is awake anyway (it spins a while
//   after its last wake-up while the CPUs have idle time), or when there are more than
//   AT_ONCE of them (one wake-up of the thread then covers many); else they are made at
//   once on the loop's thread.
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

    // How many wake-ups of a round the loop's thread makes itself while the waker's
    // thread sleeps.
    static constexpr std::size_t AT_ONCE = 2;

    // Wakes the sleeper of each word, now or soon: those of `first` at once, before the
    // others; empties both.
    void wake(std::vector<Word32*>& first, std::vector<Word32*>& words);
    void wake(std::vector<Word32*>& words) {
        std::vector<Word32*> none;
        wake(none, words);
    }

    // Wake-ups handed to the thread and not yet made (for tests).
    int backlog() const { return backlog_.load(std::memory_order_acquire); }

  private:
    bool start();
    void serve();
    void post();
    // After its last wake-up, the thread looks for more for a while before it sleeps.
    bool more_within(std::uint32_t seen, std::int64_t ns) const;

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
