#include "private_kernel.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host_kernel/client.h"
#include "host_kernel/control.h"
#include "host_kernel/socket_dir.h"

namespace bench {

namespace {

constexpr int STOP_TIMEOUT_MS = 20000;

std::string kernel_dir(const std::string& base) { return base + "/kernel"; }

}  // namespace

bool PrivateKernel::start(const std::string& program) {
    stop();
    // The kernel started on demand becomes our orphan, reaped at the end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string pattern = "/tmp/" + program + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        std::fprintf(stderr, "%s: mkdtemp %s: %s\n", program.c_str(), pattern.c_str(),
                     std::strerror(errno));
        return false;
    }
    base_ = name.data();
    setenv(host_kernel::DIR_ENV, kernel_dir(base_).c_str(), 1);
    setenv(host_kernel::PROGRAM_ENV, HOST_KERNEL_PROGRAM, 1);
    unsetenv(host_kernel::TRACE_ENV);
    if (host_kernel::connect_task() < 0) {
        std::fprintf(stderr, "%s: cannot start a private host kernel\n", program.c_str());
        stop();
        return false;
    }
    return true;
}

void PrivateKernel::stop() {
    if (base_.empty()) {
        return;
    }
    host_kernel::disconnect_task();
    host_kernel::Paths paths;
    std::string error;
    if (host_kernel::prepare_dir(kernel_dir(base_), paths, error)) {
        host_kernel::stop_kernel(paths, STOP_TIMEOUT_MS);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code failed;
    std::filesystem::remove_all(base_, failed);
    if (failed) {
        std::fprintf(stderr, "could not remove %s: %s\n", base_.c_str(), failed.message().c_str());
    }
    base_.clear();
}

}  // namespace bench
