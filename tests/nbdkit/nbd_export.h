// The plugin served by a real nbdkit on a private host kernel, and the Linux tools that
// the tests run against it, looked up on PATH.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/task_process.h"
#include "support/temp_dir.h"

namespace nbd_test {

// The path of a program on PATH, or "".
std::string find_tool(const std::string& name);

// Fails (support::Failure) naming what is missing and where it comes from: the tests need the
// plugin and every one of these tools, which scripts/setup installs.
void require(const std::vector<std::string>& tools);

// Runs a tool found on PATH to its end, with the kernel's environment.
support::Result tool(const support::KernelDir& kernel, const std::vector<std::string>& argv,
                     int timeout_ms = support::TIMEOUT_MS);

// A process that has ended, whether or not anyone has waited for it yet.
bool ended(pid_t pid);

// fusermount3 -u of a FUSE mount: its exit status.
int unmount(const std::string& mount);

// `nbdkit -f --unix SOCKET PLUGIN`, in dir, once it accepts connections.
class Export {
  public:
    Export(const support::KernelDir& kernel, const std::string& dir);

    const std::string& socket() const { return socket_; }
    const std::string& uri() const { return uri_; }
    support::Process& server() { return *server_; }
    // SIGTERM, as a person stops it, and the end: nbdkit's exit status.
    int stop();

  private:
    std::string socket_;
    std::string uri_;
    std::unique_ptr<support::Process> server_;
};

}  // namespace nbd_test
