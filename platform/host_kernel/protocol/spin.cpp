#include "host_kernel/spin.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host_kernel {

namespace {

// A spin covers several of the recent answer times, and never less than a sleep and its
// wake-up would cost.
constexpr std::int64_t MIN_BUDGET_NS = 20000;
constexpr int BUDGET_PER_TYPICAL = 8;
// Misses in a row, of waits no spin could have caught, after which a spin lasts only the
// floor.
constexpr int MISSES_TO_FLOOR = 2;
// How often the thread looks whether Linux preempted it, and how long it then spins short.
constexpr std::int64_t CHECK_NS = 2000000;
constexpr std::int64_t FIRST_BUSY_NS = 100000000;
constexpr std::int64_t LONGEST_BUSY_NS = 3200000000;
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

bool IdleCpus::read_proc_stat(std::int64_t& idle_ns) {
    int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char line[256] = {};
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    long ticks = sysconf(_SC_CLK_TCK);
    if (n <= 0 || ticks <= 0 ||
        std::sscanf(line, "cpu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait) !=
            5) {
        return false;
    }
    idle_ns = static_cast<std::int64_t>((idle + iowait) * (1000000000ULL / ticks));
    return true;
}

bool IdleCpus::idle(std::int64_t now) {
    if (idle_ns_ >= 0 && now - looked_ < LOOK_NS) {
        return idle_;
    }
    std::int64_t idle_ns = 0;
    if (!reader_(idle_ns)) {
        idle_ns_ = -1;
        idle_ = false;
        return false;
    }
    idle_ = idle_ns_ >= 0 && idle_ns - idle_ns_ >= now - looked_;
    idle_ns_ = idle_ns;
    looked_ = now;
    return idle_;
}

bool IdleCpus::machine(std::int64_t now) {
    static std::mutex lock;
    static IdleCpus cpus;
    static std::atomic<bool> last{false};
    // A thread that finds another looking takes the last answer instead of waiting.
    std::unique_lock<std::mutex> hold(lock, std::try_to_lock);
    if (hold.owns_lock()) {
        last.store(cpus.idle(now), std::memory_order_relaxed);
    }
    return last.load(std::memory_order_relaxed);
}

long SpinPolicy::involuntary_switches() {
    rusage usage = {};
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : -1;
}

SpinPolicy::SpinPolicy(int bound_us, SwitchCount count, IdleProbe idle)
    : bound_ns_(std::int64_t{bound_us} * 1000),
      busy_bound_ns_(std::min(bound_ns_, std::int64_t{BUSY_SPIN_US} * 1000)),
      typical_ns_(bound_ns_ / 4),
      busy_ns_(FIRST_BUSY_NS),
      count_(count),
      idle_(idle) {}

bool SpinPolicy::long_spins(std::int64_t now) { return now >= busy_until_ && idle_(now); }

std::int64_t SpinPolicy::budget(std::int64_t now) {
    this_spins_ = false;
    if (bound_ns_ <= 0) {
        return 0;
    }
    spun_ = true;
    this_spins_ = true;
    this_long_ = long_spins(now);
    std::int64_t floor = std::min(MIN_BUDGET_NS, bound_ns_);
    if (misses_ >= MISSES_TO_FLOOR) {
        return floor;
    }
    std::int64_t cap = this_long_ ? bound_ns_ : busy_bound_ns_;
    std::int64_t learned = BUDGET_PER_TYPICAL * typical_ns_;
    if (this_long_) {
        // A quarter more than the longest recent wait it could span, so that one a little
        // longer is still caught.
        learned = std::max(learned, coverable_ns_ + coverable_ns_ / 4);
    }
    return std::clamp(learned, floor, cap);
}

void SpinPolicy::record(std::int64_t now, std::int64_t waited_ns, bool caught) {
    if (bound_ns_ <= 0) {
        return;
    }
    if (this_spins_) {
        bool coverable = waited_ns > 0 && waited_ns <= bound_ns_;
        coverable_ns_ = coverable ? std::max(waited_ns, coverable_ns_ - coverable_ns_ / 8)
                                  : coverable_ns_ - coverable_ns_ / 8;
        if (caught) {
            typical_ns_ += (waited_ns - typical_ns_) / 8;
            misses_ = 0;
        } else if (this_long_ && coverable) {
            misses_ = 0;  // a longer spin would have caught it: the next one is
        } else {
            // Waits longer than the spin, in a row: the next spins are short, so that a
            // side that mostly waits long spends little, yet still catches the first quick
            // answer again. (Sleeping at once instead makes the other sides miss in turn:
            // everyone ends up asleep.)
            misses_ = std::min(misses_ + 1, MISSES_TO_FLOOR);
        }
    }
    if (now >= next_check_) {
        next_check_ = now + CHECK_NS;
        // Once may be chance (another process woke on this CPU); twice in a row is a
        // busy machine.
        bool was_cut = cut_;
        cut_ = false;
        if (preempted() || was_cut) {
            strike(now);
        } else {
            strikes_ = 0;
            if (now >= busy_until_) {
                busy_ns_ = std::max(busy_ns_ / 2, FIRST_BUSY_NS);
            }
        }
        spun_ = false;
    }
}

void SpinPolicy::record_preempted(std::int64_t now) {
    cut_ = this_spins_;
    record(now, 0, false);
}

void SpinPolicy::strike(std::int64_t now) {
    if (++strikes_ < STRIKES) {
        return;
    }
    strikes_ = 0;
    busy_until_ = now + busy_ns_;
    busy_ns_ = std::min(busy_ns_ * 2, LONGEST_BUSY_NS);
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
