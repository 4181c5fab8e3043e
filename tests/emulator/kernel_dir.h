// A private host kernel for one test: its directory under a fresh temporary parent, the
// environment that leads tasks there (the first one starts the kernel), and at the end
// the kernel stopped and everything removed.
#pragma once

#include <string>
#include <vector>

#include "host_kernel/socket_dir.h"

namespace emulator_test {

class KernelDir {
  public:
    KernelDir();
    ~KernelDir();
    KernelDir(const KernelDir&) = delete;
    KernelDir& operator=(const KernelDir&) = delete;

    const std::string& base() const { return base_; }  // removed at the end, for test files
    // Changes for environment_with that send a task to this kernel, with no trace.
    std::vector<std::string> env() const;

  private:
    std::string base_;
    host_kernel::Paths paths_;
};

}  // namespace emulator_test
