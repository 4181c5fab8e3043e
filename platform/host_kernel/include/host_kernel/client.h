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

// Leaves the kernel, which then releases everything the task owned, and uninstalls the
// backend.
void disconnect_task();

// How the process ends when the kernel ends the task (ter_tsk), and when the connection
// to the kernel is lost (the kernel was stopped or died).
constexpr int EXIT_TERMINATED = 143;
constexpr int EXIT_KERNEL_LOST = 129;

// Environment: the host_kernel program that starts a kernel on demand (default: the one
// of this build); for the kernel that gets started, a trace of every call.
constexpr const char* PROGRAM_ENV = "ITRON_HOST_KERNEL";
constexpr const char* TRACE_ENV = "ITRON_KERNEL_TRACE";
// Seconds without any task after which a kernel started in this environment ends itself.
constexpr const char* IDLE_EXIT_ENV = "ITRON_KERNEL_IDLE_EXIT";

}  // namespace host_kernel
