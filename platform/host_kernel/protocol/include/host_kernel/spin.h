// Spinning before a sleep, only while it pays. A sleep and the wake-up after it cost more
// than a call here (a cross-CPU wake-up 15-25 us), and on free CPUs an answer comes within
// microseconds; but a spinner that shares its CPU with the process it waits for, or with
// other work, only delays everyone. Which of the two holds is seen from what the machine
// does, not from how many CPUs it has: a side spins for a bound learned from how long
// recent answers took and never shorter than a wake-up costs (so a wait costs at most
// about twice what it must), only that long after waits that the spin did not catch, and
// stops for a while when it finds itself preempted (its CPU is wanted by another
// process). Otherwise it sleeps at once. (A side whose partner runs on its own CPU does
// not spin either: region.h.)
#pragma once

#include <cstdint>

namespace host_kernel {

constexpr int DEFAULT_SPIN_US = 50;
constexpr int MAX_SPIN_US = 10000;

constexpr const char* KERNEL_SPIN_ENV = "ITRON_KERNEL_SPIN_US";
constexpr const char* TASK_SPIN_ENV = "ITRON_TASK_SPIN_US";

// The upper bound of a spin in microseconds: the variable's value when it is set (0 turns
// spinning off), else DEFAULT_SPIN_US.
int spin_microseconds(const char* env_name);

std::int64_t monotonic_ns();

class SpinPolicy {
  public:
    // The number of context switches that Linux forced on the calling thread so far.
    using SwitchCount = long (*)();
    static long involuntary_switches();

    explicit SpinPolicy(int bound_us, SwitchCount count = involuntary_switches);

    bool enabled() const { return bound_ns_ > 0; }
    // How long to spin for the next wait (nanoseconds), 0: sleep at once.
    std::int64_t budget(std::int64_t now);
    // How the wait of the last budget ended: how long it took, and whether the spin saw
    // its end. A wait that slept at once is neither a catch nor a miss.
    void record(std::int64_t now, std::int64_t waited_ns, bool caught);

  private:
    bool preempted();

    std::int64_t bound_ns_;
    std::int64_t typical_ns_;  // running mean of waits that a spin caught
    int misses_ = 0;           // in a row
    std::int64_t quiet_until_ = 0;
    std::int64_t quiet_ns_;
    std::int64_t next_check_ = 0;
    SwitchCount count_;
    long involuntary_ = -1;    // count_ at the last look, by thread_
    long thread_ = 0;          // the thread of the last look: counts are per thread
    bool spun_ = false;        // since the last check
    bool this_spins_ = false;  // the wait of the last budget: only a spin can miss
    int strikes_ = 0;          // checks in a row that found the thread preempted
};

}  // namespace host_kernel
