/*
 * Ties the life of a host kernel to that of an object. The constructor creates only the temporary
 * parent, so the existence of the kernel directory tells the destructor that there may be a kernel
 * to stop. Stopping comes first, then reaping, and the files go last.
 */
#include "kernel_dir.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "child_process.h"
#include "host_kernel/control.h"
#include "host_kernel/protocol.h"

namespace emulator_test {

KernelDir::KernelDir() {
    // A kernel that a task starts leaves its starter; as our orphan it can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/emulator-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    base_ = pattern;
    std::string dir = base_ + "/kernel";
    paths_ = {dir, dir + "/kernel.sock", dir + "/kernel.lock", dir + "/kernel.log"};
}

KernelDir::~KernelDir() {
    if (std::filesystem::exists(paths_.dir) && host_kernel::stop_kernel(paths_, TIMEOUT_MS) != 0) {
        ADD_FAILURE() << "the kernel of " << paths_.dir << " did not stop";
    }
    // Reaps every child that has ended, not just the kernel; WNOHANG avoids waiting for one still
    // running.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
}

std::vector<std::string> KernelDir::env() const {
    return {std::string(host_kernel::DIR_ENV) + "=" + paths_.dir,
            std::string(host_kernel::PROGRAM_ENV) + "=" + HOST_KERNEL_PROGRAM,
            std::string(host_kernel::TRACE_ENV)};
}

}  // namespace emulator_test
