// What the driver's entry needs of the host kernel's client library, which defines it.
// TODO(merge): the client library's own header (host_kernel/client.h) declares the same
// function; include that instead of this one once the two are in one tree.
#pragma once

namespace host_kernel {

// Connects the process as a task of the user's host kernel, starting one when none runs,
// and installs the backend behind the kernel gate. The task id, or a negative code after
// a line on standard error saying why.
int connect_task();

}  // namespace host_kernel
