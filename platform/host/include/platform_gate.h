// The gates on Linux and in tests: forwards to the backend that the program or the
// test installed (the host kernel client, the Linux lowlib layer, or a fake).
#pragma once

namespace platform {

using GateBackend = int (*)(int number, int* args);

int syscall_gate(int number, int* args);
int lowlib_gate(int number, int* args);

// Each returns the backend it replaces; nullptr uninstalls.
GateBackend install_kernel_backend(GateBackend backend);
GateBackend install_lowlib_backend(GateBackend backend);

}  // namespace platform
