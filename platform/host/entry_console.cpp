// Where a console program starts on Linux: the process's own main lays out the address
// space that the program expects, puts the POSIX layer behind the lowlib gate and enters
// the program at _main, as the target's loader would.
#include "host_lowlib.h"
#include "libc/start.h"

// Console programs make no kernel calls, so the kernel gate keeps no backend: a stray
// kernel call traps rather than reaching a kernel that was never connected. They wait for
// keys (the pager), which a terminal gives one at a time, as on the real OS.
int main(int argc, char** argv, char** envp) {
    if (!host_lowlib::install(argc > 0 ? argv[0] : "console program",
                              host_lowlib::terminal_input::keys)) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    _main(argc, argv, envp);
}
