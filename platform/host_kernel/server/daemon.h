// Starting a kernel: the lock in the user's directory lets exactly one run at a time, so
// that tasks that start one on demand at the same moment end up with the same kernel.
#pragma once

#include "host_kernel/socket_dir.h"
#include "server.h"

namespace host_kernel {

struct StartOptions {
    ServerOptions serve;
    bool quiet = false;       // say nothing on success or when one runs already
    bool foreground = false;  // serve in this process, log and trace to stderr
};

// Runs or starts a kernel for paths. In the background it returns once the kernel
// listens (0), or when another kernel holds the lock (0 as well; that kernel is the one
// to use). Otherwise 1, with the reason on stderr.
int start_kernel(const Paths& paths, const StartOptions& options);

}  // namespace host_kernel
