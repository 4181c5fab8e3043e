// The test task (test_task.cpp) as a child process on a private kernel (KernelDir), driven
// line by line over pipes. Every wait is bounded; a test that would hang fails instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kernlib/types.h"
#include "support/kernel_dir.h"
#include "support/process.h"

namespace support {

class TaskProcess {
  public:
    // prefix runs before the task program, e.g. setpriv to become another user.
    explicit TaskProcess(const KernelDir& dir, const std::vector<std::string>& prefix = {},
                         const std::vector<std::string>& env = {});
    ~TaskProcess();
    TaskProcess(const TaskProcess&) = delete;
    TaskProcess& operator=(const TaskProcess&) = delete;

    // The first line: "task <id>" or "connect <code>". Read when first asked for, so that
    // several tasks can be started before any has connected.
    const std::string& greeting();
    int id();
    pid_t pid() const { return process_.pid(); }

    std::string call(const std::string& command);  // send, then the answer line
    void send(const std::string& command);
    std::string receive();
    std::string console();  // everything on its stderr so far
    int wait_exit();        // exit status, or 128 + signal
    void kill_now();

  private:
    Process process_;
    std::string greeting_;
    int id_ = 0;
};

// A result code and a task's id as the test task prints and takes them.
inline std::string code(kernlib::ER e) { return std::to_string(e); }
inline std::string id_of(TaskProcess& task) { return std::to_string(task.id()); }

// "68656c6c6f" for "hello".
std::string hex(const std::string& bytes);

}  // namespace support
