// Where a console program that also makes kernel calls starts on Linux (rdclient): as a
// console program that becomes a task of the host kernel at its first kernel call, so that
// its --help, --version and usage mistakes never reach or start a kernel. It reads data,
// not keys: a terminal gives it lines, with echo, until Ctrl-D.
#include "host_lowlib.h"
#include "kernel_on_demand.h"
#include "libc/start.h"

int main(int argc, char** argv, char** envp) {
    const char* program = argc > 0 ? argv[0] : "console program";
    if (!host_lowlib::install(program, host_lowlib::terminal_input::lines)) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    host_lowlib::connect_at_first_kernel_call(program);
    _main(argc, argv, envp);
}
