/*
 * Hands kernel_call's function number and argument block to the platform's gate, returning its
 * result unchanged.
 */
#include "kernlib/service_calls.h"
#include "platform_gate.h"

namespace kernlib {

ER call_syscall(FN number, W* args) { return platform::syscall_gate(number, args); }

}  // namespace kernlib
