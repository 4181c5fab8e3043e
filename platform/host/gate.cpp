// Host gates: a call without an installed backend is a fault of the program's set-up,
// which ends the process with a reason rather than a bare trap.
#include "platform_gate.h"

#include <unistd.h>

#include <string>

#include "host_lowlib.h"

namespace platform {
namespace {

[[noreturn]] void no_backend(const char* gate, int number) {
    std::string line = std::string(gate) + " call " + std::to_string(number) +
                       " made before the program's entry installed its backend\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // stderr is gone; the status tells.
    }
    _exit(host_lowlib::SETUP_FAILED_STATUS);
}

int missing_kernel(int number, int*) { no_backend("kernel", number); }
int missing_lowlib(int number, int*) { no_backend("lowlib", number); }

GateBackend kernel_backend = missing_kernel;
GateBackend lowlib_backend = missing_lowlib;

GateBackend swap(GateBackend& slot, GateBackend backend, GateBackend missing) {
    GateBackend old = slot;
    slot = backend != nullptr ? backend : missing;
    return old;
}

}  // namespace

int syscall_gate(int number, int* args) { return kernel_backend(number, args); }
int lowlib_gate(int number, int* args) { return lowlib_backend(number, args); }

GateBackend install_kernel_backend(GateBackend backend) {
    return swap(kernel_backend, backend, missing_kernel);
}
GateBackend install_lowlib_backend(GateBackend backend) {
    return swap(lowlib_backend, backend, missing_lowlib);
}

}  // namespace platform
