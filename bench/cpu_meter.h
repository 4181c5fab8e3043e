// The processor time that a benchmark's request costs all the processes that serve it:
// this process and everything it started (the kernel, orphaned to it, included), from
// Linux's own count of each thread's time on a CPU, and the children reaped meanwhile.
// The busy loops of machine_load.h are the load, not the cost: they are left out.
#pragma once

#include <cstdint>

namespace bench {

class CpuMeter {
  public:
    // Starts counting now.
    CpuMeter();
    // The processor time since the start, in nanoseconds, of this process and of the
    // descendants that live now or were reaped since.
    std::int64_t elapsed_ns() const;

  private:
    static std::int64_t now_ns();
    std::int64_t begun_;
};

}  // namespace bench
