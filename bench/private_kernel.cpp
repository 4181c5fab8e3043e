/*
 * Keeps dir_ as the sign of being started: it is filled before the environment is set and the task
 * connected, and emptied last.
 */
#include "private_kernel.h"

#include <stdlib.h>

#include <cstdio>

#include "host_kernel/client.h"
#include "support/process.h"

namespace bench {

bool PrivateKernel::start(const std::string& program) {
    stop();
    try {
        dir_ = std::make_unique<support::KernelDir>();
    } catch (const support::Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), failure.what());
        return false;
    }
    for (const std::string& entry : dir_->env()) {
        // Splits at the first '=', so a value may contain more of them.
        std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    if (host_kernel::connect_task() < 0) {
        std::fprintf(stderr, "%s: cannot start a private host kernel\n", program.c_str());
        stop();
        return false;
    }
    return true;
}

void PrivateKernel::stop() {
    if (dir_ == nullptr) {
        return;
    }
    // Disconnects while the kernel's directory still exists.
    host_kernel::disconnect_task();
    dir_.reset();
}

}  // namespace bench
