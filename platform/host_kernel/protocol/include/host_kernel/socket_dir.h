// Where a user's kernel lives: one directory per user that only its owner can enter,
// holding the socket, the lock that makes one kernel at a time, and the kernel's log.
#pragma once

#include <string>

namespace host_kernel {

struct Paths {
    std::string dir;
    std::string socket;  // dir/kernel.sock
    std::string lock;    // dir/kernel.lock, held by the running kernel
    std::string log;     // dir/kernel.log, the stderr and trace of a background kernel
    // dir/control.sock, for status, stop and trace only, so that nothing done to the task
    // socket keeps them out; empty: none (control goes through the task socket)
    std::string control;
};

// Environment variable naming the directory, for tests and for several kernels.
constexpr const char* DIR_ENV = "ITRON_KERNEL_DIR";

// The directory: $ITRON_KERNEL_DIR, else $XDG_RUNTIME_DIR/itron, else /tmp/itron-<uid>.
std::string default_dir();

// Makes the directory when it is missing (mode 0700, its parent must exist) and checks
// it: a directory and not a symbolic link, owned by the effective user, with no access
// for group or others. False with a reason in error when it cannot be used. A relative
// dir is taken from the current directory: the paths are absolute.
bool prepare_dir(const std::string& dir, Paths& paths, std::string& error);

}  // namespace host_kernel
