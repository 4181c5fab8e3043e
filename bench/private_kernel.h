// A host kernel of the benchmark's own for the length of its run, so that neither a
// user's kernel nor another run shares the measurements: a private kernel directory
// (support::KernelDir), the environment that leads this process and the tasks it starts
// there, and this process connected as a task, which starts the kernel.
#pragma once

#include <memory>
#include <string>

#include "support/kernel_dir.h"

namespace bench {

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
