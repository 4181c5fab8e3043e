/*
 * Chooses a spin time: the environment's number held within 0 to MAX_SPIN_US, or else a default
 * that depends on the CPUs available.
 */
#include "host_kernel/spin.h"

#include <sched.h>

#include <cstdlib>

namespace host_kernel {

int spin_microseconds(const char* env_name) {
    const char* value = std::getenv(env_name);
    if (value != nullptr && *value != '\0') {
        long us = std::strtol(value, nullptr, 10);
        return us < 0 ? 0 : us > MAX_SPIN_US ? MAX_SPIN_US : static_cast<int>(us);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the CPUs this thread may run on, not the machine's.
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 0;
    }
    return CPU_COUNT(&cpus) >= SPIN_MIN_CPUS ? DEFAULT_SPIN_US : 0;
}

}  // namespace host_kernel
