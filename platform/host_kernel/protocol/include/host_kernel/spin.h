// Spinning before a sleep, only while it pays. A sleep and the wake-up after it cost more
// than a call here, and on free CPUs an answer comes within microseconds; but a spinner
// that shares its CPU with the process it waits for, or with other work, only delays
// everyone. Which of the two holds is seen from what the machine does, not from how many
// CPUs it has:
//
// - while the CPUs have idle time (Linux's own count of idle time, IdleCpus), a spin
//   spans the waits recently seen that it could have covered, caught or not, up to the
//   bound: a partner's answer that comes after a gap (a client's round trip elsewhere)
//   then finds the side awake;
// - while they have none, or the side found itself preempted, it spins only the short
//   spin: a bound learned from the answers a spin caught, at most BUSY_SPIN_US, and
//   never shorter than a wake-up costs (so a wait costs at most about twice what it
//   must);
// - either way only the short floor after waits in a row that no spin could have caught,
//   and a spin that finds itself preempted ends at once (spin_interrupted).
//
// (A side whose partner runs on its own CPU does not spin at all: region.h.)
#pragma once

#include <cstdint>

namespace host_kernel {

constexpr int DEFAULT_SPIN_US = 150;
constexpr int BUSY_SPIN_US = 50;
constexpr int MAX_SPIN_US = 10000;

constexpr const char* KERNEL_SPIN_ENV = "ITRON_KERNEL_SPIN_US";
constexpr const char* TASK_SPIN_ENV = "ITRON_TASK_SPIN_US";

// The upper bound of a spin in microseconds: the variable's value when it is set (0 turns
// spinning off), else DEFAULT_SPIN_US.
int spin_microseconds(const char* env_name);

std::int64_t monotonic_ns();

// Whether the machine's CPUs had idle time lately: at least one CPU's worth of idle time
// (idle and waiting for I/O in /proc/stat) over the interval since the last look, looked
// at once per LOOK_NS at most. Until a second look, and without /proc/stat: not idle.
class IdleCpus {
  public:
    static constexpr std::int64_t LOOK_NS = 50000000;
    // The idle time of all CPUs together so far, in nanoseconds; false when unknown.
    using Reader = bool (*)(std::int64_t& idle_ns);
    static bool read_proc_stat(std::int64_t& idle_ns);

    explicit IdleCpus(Reader reader = read_proc_stat) : reader_(reader) {}
    bool idle(std::int64_t now);

    // The machine's, shared by every policy of the process.
    static bool machine(std::int64_t now);

  private:
    Reader reader_;
    std::int64_t idle_ns_ = -1;  // at the last look; -1: none yet
    std::int64_t looked_ = 0;
    bool idle_ = false;
};

// A spin's clock readings that lie further apart than any round of the spin: Linux ran
// something else on its CPU meanwhile, and the spin ends (its CPU is wanted).
constexpr std::int64_t PREEMPTED_GAP_NS = 30000;
constexpr bool spin_interrupted(std::int64_t previous, std::int64_t now) {
    return now - previous > PREEMPTED_GAP_NS;
}

class SpinPolicy {
  public:
    // The number of context switches that Linux forced on the calling thread so far.
    using SwitchCount = long (*)();
    static long involuntary_switches();
    // Whether the CPUs have idle time now.
    using IdleProbe = bool (*)(std::int64_t now);

    explicit SpinPolicy(int bound_us, SwitchCount count = involuntary_switches,
                        IdleProbe idle = IdleCpus::machine);

    bool enabled() const { return bound_ns_ > 0; }
    // How long to spin for the next wait (nanoseconds), 0: sleep at once.
    std::int64_t budget(std::int64_t now);
    // How the wait of the last budget ended: how long it took (0: not known, as when a
    // side stops looking), and whether the spin saw its end. A wait that slept at once is
    // neither a catch nor a miss.
    void record(std::int64_t now, std::int64_t waited_ns, bool caught);
    // The spin of the last budget found itself preempted and ended: a look that finds the
    // thread preempted, as the switch count would.
    void record_preempted(std::int64_t now);

  private:
    bool preempted();
    void strike(std::int64_t now);
    bool long_spins(std::int64_t now);

    std::int64_t bound_ns_;
    std::int64_t busy_bound_ns_;
    std::int64_t typical_ns_;        // running mean of waits that a spin caught
    std::int64_t coverable_ns_ = 0;  // decaying maximum of the waits a long spin could span
    int misses_ = 0;                 // in a row, of waits no spin could have caught
    std::int64_t busy_until_ = 0;    // found preempted: the short spin only until then
    std::int64_t busy_ns_;
    std::int64_t next_check_ = 0;
    SwitchCount count_;
    IdleProbe idle_;
    long involuntary_ = -1;    // count_ at the last look, by thread_
    long thread_ = 0;          // the thread of the last look: counts are per thread
    bool spun_ = false;        // since the last check
    bool this_spins_ = false;  // the wait of the last budget: only a spin can miss
    bool this_long_ = false;   // the budget of the last wait was a long spin's
    bool cut_ = false;         // a spin found itself preempted since the last look
    int strikes_ = 0;          // checks in a row that found the thread preempted
};

}  // namespace host_kernel
