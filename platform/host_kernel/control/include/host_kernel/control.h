// Control sessions of a running kernel: status, stop and trace, as the host_kernel
// command and the tests use them.
#pragma once

#include <cstddef>
#include <string>

#include "host_kernel/protocol.h"
#include "host_kernel/socket_dir.h"

namespace host_kernel {

// One packet of the kernel's answer to a control request: a piece of the text, the end
// with the result, one of another kind (skipped), or one too short for a ReplyHeader.
struct ControlAnswer {
    enum class Kind { invalid, text, end, other } kind = Kind::invalid;
    ER result = 0;               // end
    const char* text = nullptr;  // text: inside the packet
    std::size_t text_size = 0;
};
ControlAnswer decode_control_answer(const char* data, long size);

// One request (CONTROL_STATUS, CONTROL_STOP, CONTROL_TRACE_ON, CONTROL_TRACE_OFF). Returns
// the kernel's result (E_OK), -ENOENT or -ECONNREFUSED when no kernel listens, another
// -errno when the exchange failed. text receives what the kernel sent; kernel_pid its pid.
int control_request(const Paths& paths, W operation, std::string* text, int* kernel_pid);

// The pid of the kernel that holds the directory's lock (as it wrote it there), -1 when it
// is held but says no pid, 0 when nobody holds it.
int lock_holder(const Paths& paths);

// What to say when no kernel answers on the socket but one holds the lock: "a kernel
// (pid N) holds the lock but its socket PATH is gone"; empty when none holds it.
std::string socket_gone(const Paths& paths);

// Stops the kernel and waits, up to timeout_ms, until its process has gone. 0 when it is
// gone (or none ran), -ENOTCONN when one holds the lock but no socket answers,
// -ETIMEDOUT, or -errno.
int stop_kernel(const Paths& paths, int timeout_ms);

}  // namespace host_kernel
