// Where a console program that also makes kernel calls starts on Linux (rdclient): as a
// console program, but the process becomes a task of the host kernel before _main, as it
// would be one on the target. It reads data, not keys: a terminal gives it lines, with
// echo, until Ctrl-D.
#include "host_kernel/client.h"
#include "host_lowlib.h"
#include "libc/start.h"

int main(int argc, char** argv, char** envp) {
    if (!host_lowlib::install(argc > 0 ? argv[0] : "console program",
                              host_lowlib::terminal_input::lines)) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    if (host_kernel::connect_task() < 0) {
        return host_lowlib::SETUP_FAILED_STATUS;  // connect_task has said why
    }
    _main(argc, argv, envp);
}
