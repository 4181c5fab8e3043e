// A private host kernel for one test or benchmark: its directory under a fresh temporary
// parent, the environment that leads tasks there (the first one starts the kernel, unless
// start() did), and at the end the kernel stopped, the processes it orphaned to us reaped
// and everything removed. Every wait is bounded and throws Failure when it runs out.
#pragma once

#include <string>
#include <vector>

#include "host_kernel/socket_dir.h"
#include "support/temp_dir.h"

namespace support {

class KernelDir {
  public:
    // Seconds after its last task that a kernel left behind by a crashed test ends itself.
    static constexpr int IDLE_EXIT_S = 120;

    KernelDir();
    ~KernelDir();
    KernelDir(const KernelDir&) = delete;
    KernelDir& operator=(const KernelDir&) = delete;

    const std::string& base() const { return base_.path(); }  // for the test's own files
    const host_kernel::Paths& paths() const { return paths_; }
    // Changes for Launch::env that send a task to this kernel, with no trace.
    std::vector<std::string> env() const;

    void start(bool trace = false) const;
    // Stops the kernel; false when it did not stop in time. The destructor calls it.
    bool stop() const;
    std::string status() const;
    // The state part of the task's status line ("runs, ...", "waits rcv_mbf on mbf 100, ...").
    std::string task_state(int task) const;
    // Polls the status until the task's line contains text.
    void wait_for_task(int task, const std::string& text) const;
    // Polls the status until it contains text.
    void wait_for_status(const std::string& text) const;
    // Live (not zombie) host_kernel processes serving this directory.
    int kernel_processes() const;

  private:
    TempDir base_;
    host_kernel::Paths paths_;
};

}  // namespace support
