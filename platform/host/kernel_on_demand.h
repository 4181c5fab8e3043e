// A console program becomes a task of the host kernel at its first kernel call, not
// before: one that makes none (hello, pager, --help of a tool) never reaches or starts a
// kernel, and one that makes them needs no other entry.
#pragma once

namespace host_lowlib {

// Installs the kernel backend that connects at the first call and then carries it out.
// When no kernel can be reached, the process ends with SETUP_FAILED_STATUS after
// connect_task's reason and a line beginning with program on standard error; when the
// kernel refuses the task, after connect_task's reason alone.
void connect_at_first_kernel_call(const char* program);

}  // namespace host_lowlib
