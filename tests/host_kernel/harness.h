// Real processes for the host kernel's tests: a private kernel directory whose kernel is
// stopped and removed at the end, and test tasks driven line by line over pipes. Every
// wait is bounded; a test that would hang fails instead.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host_kernel/socket_dir.h"
#include "kernlib/types.h"

namespace hk_test {

constexpr int TIMEOUT_MS = 10000;
constexpr int IDLE_EXIT_S = 120;

// Thrown when a bounded wait runs out; GoogleTest reports it as a failure.
struct Timeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs a program to its end with the given environment additions; its exit status, and
// its standard output in out.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr,
                const std::vector<std::string>& env = {});

class KernelDir {
  public:
    KernelDir();
    ~KernelDir();
    KernelDir(const KernelDir&) = delete;
    KernelDir& operator=(const KernelDir&) = delete;

    const std::string& base() const { return base_; }  // a private parent, removed at the end
    const host_kernel::Paths& paths() const { return paths_; }
    std::vector<std::string> env() const;  // what a task needs to find this kernel

    void start(bool trace = false) const;
    std::string status() const;
    // The state part of the task's status line ("runs, ...", "waits rcv_mbf on mbf 100, ...").
    std::string task_state(int task) const;
    // Polls the status until the task's line contains text; throws Timeout otherwise.
    void wait_for_task(int task, const std::string& text) const;
    // Polls the status until it contains text; throws Timeout otherwise.
    void wait_for_status(const std::string& text) const;
    // Live (not zombie) host_kernel processes serving this directory.
    int kernel_processes() const;

  private:
    std::string base_;
    host_kernel::Paths paths_;
};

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
    pid_t pid() const { return pid_; }

    std::string call(const std::string& command);  // send, then the answer line
    void send(const std::string& command);
    std::string receive();
    std::string console();  // everything on its stderr so far
    int wait_exit();        // exit status, or 128 + signal
    void kill_now();

  private:
    std::string read_line();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
    std::string err_buffer_;
    std::string greeting_;
    int id_ = 0;
    int status_ = -1;
};

// A result code and a task's id as the test task prints and takes them.
inline std::string code(kernlib::ER e) { return std::to_string(e); }
inline std::string id_of(TaskProcess& task) { return std::to_string(task.id()); }

// "68656c6c6f" for "hello".
std::string hex(const std::string& bytes);

}  // namespace hk_test
