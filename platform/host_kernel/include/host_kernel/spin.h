// Brief polling before sleeping. On these machines a sleep and the wake-up after it cost
// more than a whole call, and the answer to most calls comes within microseconds; so the
// kernel after an event, and a task waiting for an answer, poll for a while first.
#pragma once

namespace host_kernel {

constexpr int DEFAULT_SPIN_US = 50;
constexpr int MAX_SPIN_US = 10000;
// Polling pays only while the other side runs at the same time: the kernel and the two
// tasks of an exchange each need a CPU of their own.
constexpr int SPIN_MIN_CPUS = 4;

constexpr const char* KERNEL_SPIN_ENV = "ITRON_KERNEL_SPIN_US";
constexpr const char* TASK_SPIN_ENV = "ITRON_TASK_SPIN_US";

// Microseconds to poll: the variable's value when it is set (0 turns polling off), else
// DEFAULT_SPIN_US when the process may run on SPIN_MIN_CPUS CPUs or more, else 0.
int spin_microseconds(const char* env_name);

}  // namespace host_kernel
