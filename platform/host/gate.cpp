// Host gates: a call without an installed backend is a fault of the program's set-up.
#include "platform_gate.h"

namespace platform {
namespace {

[[noreturn]] void no_backend() { __builtin_trap(); }

int missing_kernel(int, int*) { no_backend(); }
int missing_lowlib(int, int*) { no_backend(); }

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
