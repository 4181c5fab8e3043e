// Where a console program starts on Linux: the process's own main lays out the address
// space that the program expects, puts the POSIX layer behind the lowlib gate and enters
// the program at _main, as the target's loader would.
#include "host_lowlib.h"
#include "kernel_on_demand.h"
#include "libc/start.h"

// A console program that makes kernel calls becomes a task at the first one; the others
// never reach a kernel. They wait for keys (the pager), which a terminal gives one at a
// time, as on the real OS.
int main(int argc, char** argv, char** envp) {
    const char* program = argc > 0 ? argv[0] : "console program";
    if (!host_lowlib::install(program, host_lowlib::terminal_input::keys)) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    host_lowlib::connect_at_first_kernel_call(program);
    _main(argc, argv, envp);
}
