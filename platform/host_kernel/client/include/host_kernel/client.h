// The host side of kernel_call: a program's entry connects the process as a task of the
// user's host kernel, starting one when none runs, and installs the gate backend that
// carries every service call there.
#pragma once

#include "host_kernel/protocol.h"

namespace host_kernel {

// Connects (again, in a forked child: the parent's connection is left to the parent) and
// installs the backend. Returns the task id, or a negative code after a line on stderr
// saying why: E_SYS when no kernel could be reached or started, E_OACV when the kernel
// refused this user, E_NOMEM when it has MAX_TASKS tasks.
ID connect_task();

// The name the kernel shows for the task (status, trace) is its program's: the last part
// of argv[0], which is the name that the user typed, not cut as /proc/self/comm is. A
// process that runs a program of its own (i386run) gives that program's argv[0] here
// before it connects.
void name_task_after(const char* argv0);

// Leaves the kernel, which then releases everything the task owned, and uninstalls the
// backend.
void disconnect_task();

}  // namespace host_kernel
