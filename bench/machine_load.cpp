/*
 * Narrows or restores the process's CPU mask and forks one spinning child per CPU in the current
 * mask, so loops started after a pin number only the pinned CPUs.
 */
#include "machine_load.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

cpu_set_t& original() {
    static cpu_set_t cpus = [] {
        cpu_set_t all;
        CPU_ZERO(&all);
        sched_getaffinity(0, sizeof all, &all);
        return all;
    }();
    return cpus;
}

}  // namespace

int allowed_cpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        return 1;
    }
    return CPU_COUNT(&cpus);
}

bool pin_to_cpus(int count) {
    // Picks from the mask saved at first use, so a later pin can widen an earlier one: from CPUs
    // 2, 3 and 5, a count of 2 gives 2 and 3.
    const cpu_set_t& cpus = original();
    if (CPU_COUNT(&cpus) < count) {
        return false;
    }
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < count; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_SET(cpu, &few);
            ++found;
        }
    }
    return sched_setaffinity(0, sizeof few, &few) == 0;
}

void unpin() { sched_setaffinity(0, sizeof(cpu_set_t), &original()); }

BusyLoops::BusyLoops() {
    int count = allowed_cpus();
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_NAME, BUSY_LOOP_NAME);
            for (;;) {
                asm volatile("" ::: "memory");
            }
        }
        // A failed fork's -1 must stay out of the list, since kill(-1) signals every process this
        // user may signal.
        if (pid > 0) {
            loops_.push_back(pid);
        }
    }
}

BusyLoops::~BusyLoops() {
    for (pid_t pid : loops_) {
        kill(pid, SIGKILL);
    }
    // Reaped only after all are signalled, so no loop runs on during another's wait.
    for (pid_t pid : loops_) {
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace bench
