/*
 * Starts kernels, test tasks and helper programs as real child processes, and watches them through
 * pipes, the kernel's control requests and /proc. One spawn helper serves both run_program, which
 * collects a program's output and exit status, and TaskProcess, which keeps the pipes open and
 * trades one command line for one answer line. A task's greeting comes first on the same pipe as
 * its answers, so it has to be read before any of them. KernelDir owns the directory the tasks are
 * pointed to. Its destructor stops the kernel and reaps whatever children are left, so tasks
 * should be gone before it runs.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_kernel/control.h"
#include "host_kernel/protocol.h"
#include "support/child_process.h"

namespace hk_test {

namespace {

using child_process::Clock;
using child_process::environment;
using child_process::pointers;

// Spawns argv with the three standard descriptors given (-1: inherit).
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int in, int out,
            int err) {
    // Kernels that their starters leave behind become our children, so they can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[i], i);
        }
    }
    // Runs in the child after the dup2 actions, which still need their source descriptors open.
    // Closing everything from 3 up keeps a child from holding another task's pipe ends, which
    // would delay that pipe's end of file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> full_env = environment(env);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(full_env);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno.
    if (error != 0) {
        throw Timeout("spawn " + argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

// Polls once a millisecond. Gives the shell-style status, -1 when waitpid fails (for instance
// because the child was already reaped), or -2 when time runs out. The process is left running at
// -2; killing it is the caller's business.
int wait_bounded(pid_t pid, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return child_process::shell_status(status);
        }
        if (done < 0) {
            return -1;
        }
        if (Clock::now() > deadline) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Takes any child that has ended, so it would also swallow the status of a TaskProcess not yet
// waited for. Stops at 0 (children still running) or -1 (no children).
void reap_orphans() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Reads what is there without waiting; false at end of file.
bool drain(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // The descriptor must be non-blocking: EAGAIN is what ends the loop while the writer
        // lives. A real read error gives false, like end of file.
        return !(n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR));
    }
}

}  // namespace

// Reads until end of file before waiting for the exit, so a program with much output cannot block
// on a full pipe. Output and exit each get their own TIMEOUT_MS, so a call may last about 20 s. On
// a timeout the program is killed and reaped, and out is left untouched.
int run_program(const std::vector<std::string>& argv, std::string* out,
                const std::vector<std::string>& env) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw Timeout("pipe");
    }
    pid_t pid = spawn(argv, env, -1, pipe_fds[1], -1);
    // Our copy of the write end must go, or the read below would never see end of file.
    close(pipe_fds[1]);
    std::string text;
    auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    for (;;) {
        pollfd p = {pipe_fds[0], POLLIN, 0};
        int left = child_process::milliseconds_left(deadline);
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(pipe_fds[0]);
            throw Timeout(argv[0] + " did not finish");
        }
        char chunk[4096];
        ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = wait_bounded(pid, TIMEOUT_MS);
    if (status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw Timeout(argv[0] + " did not end");
    }
    if (out != nullptr) {
        *out = text;
    }
    return status;
}

KernelDir::KernelDir() {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char pattern[] = "/tmp/hk-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw Timeout("mkdtemp");
    }
    base_ = pattern;
    std::string error;
    // Made by the first kernel or task that uses it.
    paths_ = {base_ + "/k", base_ + "/k/kernel.sock", base_ + "/k/kernel.lock",
              base_ + "/k/kernel.log"};
}

// The order matters: the kernel must have stopped before it can be reaped and before its files are
// removed. Without the directory no kernel ever ran here, so there is nothing to stop.
KernelDir::~KernelDir() {
    if (std::filesystem::exists(paths_.dir)) {
        if (host_kernel::stop_kernel(paths_, TIMEOUT_MS) != 0) {
            std::fprintf(stderr, "could not stop the kernel of %s\n", paths_.dir.c_str());
        }
    }
    reap_orphans();
    // Taking an error code keeps remove_all from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
}

std::vector<std::string> KernelDir::env() const {
    // A kernel left behind by a test that crashed ends itself after a while.
    return {std::string(host_kernel::DIR_ENV) + "=" + paths_.dir,
            std::string(host_kernel::PROGRAM_ENV) + "=" + HOST_KERNEL_PROGRAM,
            std::string(host_kernel::TRACE_ENV) + "=",
            std::string(host_kernel::IDLE_EXIT_ENV) + "=" + std::to_string(IDLE_EXIT_S)};
}

void KernelDir::start(bool trace) const {
    std::vector<std::string> argv = {
        HOST_KERNEL_PROGRAM,        "--dir", paths_.dir, "start", "--quiet", "--idle-exit",
        std::to_string(IDLE_EXIT_S)};
    if (trace) {
        argv.push_back("--trace");
    }
    if (run_program(argv) != 0) {
        throw Timeout("the kernel did not start");
    }
}

// A failed request becomes text instead of an exception, so the polling functions below simply try
// again while the kernel is not answering.
std::string KernelDir::status() const {
    std::string text;
    int result = host_kernel::control_request(paths_, host_kernel::CONTROL_STATUS, &text, nullptr);
    if (result != 0) {
        return "no status: " + std::to_string(result);
    }
    return text;
}

std::string KernelDir::task_state(int task) const {
    std::istringstream lines(status());
    std::string line;
    // The space at the end keeps task 1 from matching the line of task 12.
    std::string prefix = "  task " + std::to_string(task) + " ";
    while (std::getline(lines, line)) {
        if (line.starts_with(prefix)) {
            std::string rest = line.substr(prefix.size());
            if (rest.starts_with("pid ")) {
                // For "pid 4242 runs" the search from 4 finds the space at 8, and the text from 9
                // on is "runs".
                rest = rest.substr(rest.find(' ', 4) + 1);
            }
            return rest;
        }
    }
    return "";
}

void KernelDir::wait_for_task(int task, const std::string& text) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (task_state(task).find(text) == std::string::npos) {
        if (Clock::now() > deadline) {
            // The status shown is asked for anew, so it may be later than the one that failed the
            // check.
            throw Timeout("task " + std::to_string(task) + " never showed \"" + text +
                          "\"; status:\n" + status());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns at once if the text is there already, so wait for something that only the awaited event
// can bring.
void KernelDir::wait_for_status(const std::string& text) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (status().find(text) == std::string::npos) {
        if (Clock::now() > deadline) {
            throw Timeout("the status never showed \"" + text + "\":\n" + status());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

// The whole of a small /proc file, or "" when the process has gone meanwhile.
std::string proc_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    ssize_t n;
    // Files in /proc do not report a usable size, so this reads until nothing more comes.
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace

int KernelDir::kernel_processes() const {
    int count = 0;
    // Arguments in cmdline end in a NUL. Including both NULs compares whole arguments, so a
    // directory whose name merely begins like ours does not match. They are added as chars because
    // a "\0" literal would append nothing.
    std::string dir_arg = std::string("--dir") + '\0' + paths_.dir + '\0';
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string args = proc_file("/proc/" + name + "/cmdline");
        std::string stat = proc_file("/proc/" + name + "/stat");
        // The program name in parentheses may itself contain ')', so the last one counts. In "42
        // (host_kernel) S 1" it is at 15 and the state letter at 17. An empty stat means the
        // process has gone, and it is treated like a zombie.
        std::size_t paren = stat.rfind(')');
        bool zombie =
            paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
        if (!zombie && args.find(dir_arg) != std::string::npos &&
            args.find("host_kernel") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

TaskProcess::TaskProcess(const KernelDir& dir, const std::vector<std::string>& prefix,
                         const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw Timeout("pipe");
    }
    // The spawned program is the prefix when there is one. It has to exec the task in its own
    // place, as setpriv does, for pid_ to be the task's.
    std::vector<std::string> argv = prefix;
    argv.push_back(HK_TEST_TASK_PROGRAM);
    std::vector<std::string> full_env = dir.env();
    full_env.insert(full_env.end(), env.begin(), env.end());
    pid_ = spawn(argv, full_env, in[0], out[1], err[1]);
    // The child's ends are closed here so that the task's exit shows as end of file on out_ and
    // err_.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // Only stderr is non-blocking, for drain(); reads of out_ are preceded by a poll.
    fcntl(err_, F_SETFL, O_NONBLOCK);
}

const std::string& TaskProcess::greeting() {
    if (greeting_.empty()) {
        greeting_ = read_line();
        // "task 12" gives 12; after a "connect" greeting the id stays 0.
        if (greeting_.starts_with("task ")) {
            id_ = std::stoi(greeting_.substr(5));
        }
    }
    return greeting_;
}

int TaskProcess::id() {
    greeting();
    return id_;
}

TaskProcess::~TaskProcess() {
    if (in_ >= 0) {
        close(in_);
    }
    // A status already collected means the pid is no longer ours to wait for or kill.
    if (status_ < 0 && pid_ > 0) {
        // End of input ends the task; one that waits in the kernel is killed.
        if (wait_bounded(pid_, 200) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    close(out_);
    close(err_);
}

// One read may bring several lines: from "0\n0 4 6162\n" this returns "0" and keeps the rest for
// the next call. At end of file it returns "(ended)". The deadline covers the whole line, not each
// read.
std::string TaskProcess::read_line() {
    auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    for (;;) {
        std::size_t newline = out_buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = out_buffer_.substr(0, newline);
            out_buffer_.erase(0, newline + 1);
            return line;
        }
        int left = child_process::milliseconds_left(deadline);
        pollfd p = {out_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            throw Timeout("no answer from task " + std::to_string(id_));
        }
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            return "(ended)";
        }
        out_buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void TaskProcess::send(const std::string& command) {
    greeting();
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw Timeout("task " + std::to_string(id_) + " does not take commands");
    }
}

std::string TaskProcess::receive() { return read_line(); }

// Takes the next line as the answer, so the answer to an earlier send() must have been received
// first.
std::string TaskProcess::call(const std::string& command) {
    greeting();
    send(command);
    return read_line();
}

std::string TaskProcess::console() {
    drain(err_, err_buffer_);
    return err_buffer_;
}

int TaskProcess::wait_exit() {
    if (status_ < 0) {
        status_ = wait_bounded(pid_, TIMEOUT_MS);
        // -2 stays below zero, so a later call waits again and the destructor still kills the
        // task.
        if (status_ == -2) {
            throw Timeout("task " + std::to_string(id_) + " did not end");
        }
    }
    return status_;
}

// The task gets no chance to clean up, and it is reaped before this returns. Call it only while
// the exit has not been collected, since the pid may belong to another process afterwards.
void TaskProcess::kill_now() {
    kill(pid_, SIGKILL);
    wait_exit();
}

std::string hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    // Unsigned, or a byte such as 0xff would be sign-extended and print as more than two digits.
    // Empty input becomes "-" so that a command still has a word in that place.
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        text += digits;
    }
    return text.empty() ? "-" : text;
}

}  // namespace hk_test
