// Where the driver starts on Linux: the process's own main lays out the address space,
// puts the POSIX layer behind the lowlib gate, becomes a task of the host kernel and
// enters the driver at start, as the target's loader would.
#include "host_kernel/client.h"
#include "host_lowlib.h"
#include "libc/start.h"

int main(int argc, char** argv) {
    if (!host_lowlib::install(argc > 0 ? argv[0] : "rd_driver")) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    if (host_kernel::connect_task() < 0) {
        return host_lowlib::SETUP_FAILED_STATUS;  // connect_task has said why
    }
    start(argc, argv);
}
