// What the fault tests look at while they break things: the kernel's status line of a
// process, the kernel's pid and log, and bounded waits on any of them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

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

}  // namespace faults
