#include "host_kernel/spin.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace host_kernel {

namespace {

// A spin covers several of the recent answer times, and never less than a sleep and its
// wake-up would cost.
constexpr std::int64_t MIN_BUDGET_NS = 20000;
constexpr int BUDGET_PER_TYPICAL = 8;
// Misses in a row after which a spin lasts only the floor.
constexpr int MISSES_TO_FLOOR = 2;
// How often the thread looks whether Linux preempted it, and how long it then stops.
constexpr std::int64_t CHECK_NS = 2000000;
constexpr std::int64_t FIRST_QUIET_NS = 100000000;
constexpr std::int64_t LONGEST_QUIET_NS = 3200000000;
constexpr int STRIKES = 2;  // looks in a row that find the thread preempted

}  // namespace

int spin_microseconds(const char* env_name) {
    const char* value = std::getenv(env_name);
    if (value != nullptr && *value != '\0') {
        long us = std::strtol(value, nullptr, 10);
        return us < 0 ? 0 : us > MAX_SPIN_US ? MAX_SPIN_US : static_cast<int>(us);
    }
    return DEFAULT_SPIN_US;
}

std::int64_t monotonic_ns() {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

long SpinPolicy::involuntary_switches() {
    rusage usage = {};
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : -1;
}

SpinPolicy::SpinPolicy(int bound_us, SwitchCount count)
    : bound_ns_(std::int64_t{bound_us} * 1000),
      typical_ns_(bound_ns_ / 4),
      quiet_ns_(FIRST_QUIET_NS),
      count_(count) {}

std::int64_t SpinPolicy::budget(std::int64_t now) {
    this_spins_ = false;
    if (bound_ns_ <= 0 || now < quiet_until_) {
        return 0;
    }
    spun_ = true;
    this_spins_ = true;
    std::int64_t floor = std::min(MIN_BUDGET_NS, bound_ns_);
    if (misses_ >= MISSES_TO_FLOOR) {
        return floor;
    }
    return std::clamp(BUDGET_PER_TYPICAL * typical_ns_, floor, bound_ns_);
}

void SpinPolicy::record(std::int64_t now, std::int64_t waited_ns, bool caught) {
    if (bound_ns_ <= 0) {
        return;
    }
    if (caught && this_spins_) {
        typical_ns_ += (waited_ns - typical_ns_) / 8;
        misses_ = 0;
    } else if (this_spins_) {
        // Waits longer than the spin, in a row: the next spins are short, so that a side
        // that mostly waits long spends little, yet still catches the first quick answer
        // again. (Sleeping at once instead makes the other sides miss in turn: everyone
        // ends up asleep.)
        misses_ = std::min(misses_ + 1, MISSES_TO_FLOOR);
    }
    if (now >= next_check_) {
        next_check_ = now + CHECK_NS;
        // Once may be chance (another process woke on this CPU); twice in a row is a
        // busy machine.
        strikes_ = preempted() ? strikes_ + 1 : 0;
        if (strikes_ >= STRIKES) {
            strikes_ = 0;
            quiet_until_ = now + quiet_ns_;
            quiet_ns_ = std::min(quiet_ns_ * 2, LONGEST_QUIET_NS);
        } else if (strikes_ == 0 && now >= quiet_until_) {
            quiet_ns_ = std::max(quiet_ns_ / 2, FIRST_QUIET_NS);
        }
        spun_ = false;
    }
}

// Whether Linux took the CPU away from this thread while it spun since the last look: the
// CPUs are busy, and spinning steals time from the process that would answer. A process
// may wait from several threads in turn; another thread's count says nothing of this one.
bool SpinPolicy::preempted() {
    long thread = gettid();
    long before = thread == thread_ ? involuntary_ : -1;
    thread_ = thread;
    involuntary_ = count_();
    return spun_ && before >= 0 && involuntary_ > before;
}

}  // namespace host_kernel
