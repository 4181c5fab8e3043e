// The tasks whose call areas the loop polls after answering them, and how long that goes
// on. A stretch of polling begins with the spin policy's budget and each answer within it
// extends it by as much; at most `capacity` tasks are polled, the longest polled giving
// way to a new one. The set keeps descriptors only: whether a task's reply area says it
// is polled is the server's to keep equal to membership here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_kernel/spin.h"

namespace host_kernel {

class WatchSet {
  public:
    WatchSet(int spin_us, std::size_t capacity,
             SpinPolicy::SwitchCount count = SpinPolicy::involuntary_switches);

    // Polling is worth it at all (spinning is not off).
    bool enabled() const { return spin_.enabled(); }
    // Tasks are polled and their stretch lasts.
    bool polling(std::int64_t now) const { return !fds_.empty() && now < until_; }
    bool empty() const { return fds_.empty(); }
    // In the order they came: the first is the one polled longest.
    const std::vector<int>& fds() const { return fds_; }

    // A task was answered now: the stretch begins (with a new budget) or goes on. False
    // when the policy says not to poll, and then the task is not to be added.
    bool extend(std::int64_t now);
    // The descriptor to stop polling so that another fits, taken out; -1 when it fits.
    int make_room();
    void add(int fd);
    // The task's link ended; nothing when it was not polled.
    void forget(int fd);

    // A polled task's call came waited_ns after its answer.
    void caught(std::int64_t now, std::int64_t waited_ns) { spin_.record(now, waited_ns, true); }
    // The stretch is over without a call: every descriptor, taken out.
    std::vector<int> end(std::int64_t now);

  private:
    SpinPolicy spin_;
    std::size_t capacity_;
    std::vector<int> fds_;
    std::int64_t until_ = 0;
    std::int64_t window_ns_ = 0;
};

}  // namespace host_kernel
