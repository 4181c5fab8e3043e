// What the fault tests look at while they break things: the kernel's status line of a
// process, the kernel's pid and log, and bounded waits on any of them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "support/process.h"
#include "support/task_process.h"
#include "support/temp_dir.h"

namespace e2e {
class Driver;
}

namespace faults {

// The status line of the task that the process is ("" when it is no task), and its id
// (0 when it is none).
std::string task_line(const support::KernelDir& kernel, pid_t pid);
int task_id(const support::KernelDir& kernel, pid_t pid);

// The pid of the kernel serving the directory, or 0 when none answers.
int kernel_pid(const support::KernelDir& kernel);

// kernel.log: notes of a background kernel and its trace.
std::string kernel_log(const support::KernelDir& kernel);

// How many lines of text contain part.
int lines_with(const std::string& text, const std::string& part);

// Polls until done() holds; otherwise support::Failure saying what never happened, with the
// kernel's status at that moment.
void wait_until(const support::KernelDir& kernel, const std::function<bool()>& done,
                const std::string& what, int timeout_ms = support::TIMEOUT_MS);

// Waits until the driver has taken what it will take: it waits for the next request on
// its receive port.
void wait_until_receiving(const support::KernelDir& kernel, e2e::Driver& driver);

}  // namespace faults
