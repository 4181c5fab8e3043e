// A host kernel of the benchmark's own for the length of its run, so that neither a
// user's kernel nor another run shares the measurements: a private kernel directory
// (support::KernelDir), the environment that leads this process and the tasks it starts
// there, and this process connected as a task, which starts the kernel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/kernel_dir.h"
#include "support/process.h"

namespace bench {

// A server started from here (a driver), its output to /dev/null, once it has registered
// name with the port manager of this process's kernel; killed when the object goes.
// Throws support::Failure when it ends first or has not registered in support::TIMEOUT_MS.
std::unique_ptr<support::Process> start_server(const std::vector<std::string>& argv,
                                               const char* name);

class PrivateKernel {
  public:
    PrivateKernel() = default;
    ~PrivateKernel() { stop(); }
    PrivateKernel(const PrivateKernel&) = delete;
    PrivateKernel& operator=(const PrivateKernel&) = delete;

    // False after a line on stderr beginning with program when there is no kernel.
    bool start(const std::string& program);

    // Leaves the kernel, stops it, reaps the processes orphaned to us and removes the
    // directory. Does nothing when not started; the destructor calls it.
    void stop();

  private:
    std::unique_ptr<support::KernelDir> dir_;
};

}  // namespace bench
