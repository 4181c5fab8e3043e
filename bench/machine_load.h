// The conditions a benchmark measures under, made by the benchmark itself: a busy loop on
// every CPU that the process may use, or the process (and everything it starts from then
// on) pinned to a few CPUs.
#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

// The number of CPUs this process may run on.
int allowed_cpus();

// Pins this process to the first `count` CPUs it may use; what it starts afterwards
// inherits them. False when it may use fewer, or Linux refuses.
bool pin_to_cpus(int count);
// Undoes pin_to_cpus: the CPUs the process had before the first pin.
void unpin();

// The process name of each busy loop: the load, not the cost of what a benchmark measures.
constexpr const char* BUSY_LOOP_NAME = "busy_loop";

// One busy loop per CPU that the process may use, for the object's lifetime.
class BusyLoops {
  public:
    BusyLoops();
    ~BusyLoops();
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

  private:
    std::vector<pid_t> loops_;
};

}  // namespace bench
