// The entry of a native console program that makes kernel calls (rdclient): the console
// entry of the host platform lays out the address space but connects no kernel.
#include "host_kernel/client.h"
#include "host_lowlib.h"
#include "libc/start.h"

int main(int argc, char** argv, char** envp) {
    if (!host_lowlib::install(argc > 0 ? argv[0] : "rdclient")) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    if (host_kernel::connect_task() < 0) {
        return host_lowlib::SETUP_FAILED_STATUS;  // connect_task has said why
    }
    _main(argc, argv, envp);
}
