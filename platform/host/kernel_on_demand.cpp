/*
 * Puts a temporary backend behind the kernel gate that joins the host kernel only when a call
 * arrives. A successful connect replaces that backend, so the first call is sent through the gate
 * a second time and later ones go straight to the client.
 */
#include "kernel_on_demand.h"

#include <unistd.h>

#include <string>

#include "host_kernel/client.h"
#include "host_lowlib.h"
#include "kernlib/service_calls.h"
#include "platform_gate.h"

namespace host_lowlib {
namespace {

// Only the pointer is kept, so the string must outlive the first kernel call, as argv[0] does.
const char* program_name = "console program";

int connect_then_call(int number, int* args) {
    kernlib::ID result = host_kernel::connect_task();
    if (result == kernlib::E_NOMEM || result == kernlib::E_OACV) {
        _exit(SETUP_FAILED_STATUS);  // a kernel answered and refused: connect_task said why
    }
    // Other failures, such as E_SYS after the connect timeout: connect_task's reason doesn't name
    // the call that needed a kernel, so this line adds it.
    if (result < 0) {
        const char* name = kernlib::service_call_name(number);
        std::string line = std::string(program_name) + ": kernel call " + std::to_string(number) +
                           (name != nullptr ? std::string(" (") + name + ")" : "") +
                           " cannot be made without a host kernel\n";
        if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
            // stderr is gone; the status tells.
        }
        _exit(SETUP_FAILED_STATUS);
    }
    // Reached only after a successful connect; with this function still installed, the gate would
    // lead back here.
    return platform::syscall_gate(number, args);  // the backend that connect_task installed
}

}  // namespace

void connect_at_first_kernel_call(const char* program) {
    program_name = program;
    platform::install_kernel_backend(connect_then_call);
}

}  // namespace host_lowlib
