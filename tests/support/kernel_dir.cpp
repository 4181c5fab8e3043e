/*
 * Drives a host kernel from outside and watches it through two separate views. What tests learn
 * about tasks comes from the text of status(): task_state() cuts one task's line out of it, and
 * the two waits ask again about every millisecond until the wanted text shows or TIMEOUT_MS has
 * passed. kernel_processes() reads /proc instead, so it can count kernels even when none answers a
 * request. The destructor stops the kernel before it reaps, because only a process that has ended
 * can be reaped.
 */
#include "support/kernel_dir.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "host_kernel/control.h"
#include "host_kernel/protocol.h"
#include "support/process.h"

namespace support {
namespace {

// The whole of a small /proc file, or "" when the process has gone meanwhile.
std::string proc_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    // Reads in chunks up to the end; a read error, as when the process goes away halfway, ends the
    // loop and leaves what came so far.
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// Polls until done() holds; otherwise throws Failure with what failure() says then.
template <typename Done, typename Says>
void poll_until(Done done, Says failure) {
    auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    // The condition is tried before the clock, so one that already holds passes without a sleep.
    // failure() runs only once time is up, so its text shows the state at that moment.
    while (!done()) {
        if (Clock::now() > deadline) {
            throw Failure(failure());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

KernelDir::KernelDir() {
    // A kernel that a task starts leaves its starter; as our orphan it can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Made by the first kernel or task that uses it.
    std::string dir = base_.path() + "/k";
    paths_ = {dir, dir + "/kernel.sock", dir + "/kernel.lock", dir + "/kernel.log",
              dir + "/control.sock"};
}

KernelDir::~KernelDir() {
    if (!stop()) {
        std::fprintf(stderr, "could not stop the kernel of %s\n", paths_.dir.c_str());
    }
    // Takes any child that has ended, not just kernels, and does not wait for those still running.
    // A Process that still needs its child's status must have waited for it before this.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

bool KernelDir::stop() const {
    // Without the directory no kernel has run here, so there is nothing to stop.
    return !std::filesystem::exists(paths_.dir) ||
           host_kernel::stop_kernel(paths_, TIMEOUT_MS) == 0;
}

std::vector<std::string> KernelDir::env() const {
    return {std::string(host_kernel::DIR_ENV) + "=" + paths_.dir,
            std::string(host_kernel::PROGRAM_ENV) + "=" + HOST_KERNEL_PROGRAM,
            std::string(host_kernel::TRACE_ENV) + "=",
            std::string(host_kernel::IDLE_EXIT_ENV) + "=" + std::to_string(IDLE_EXIT_S)};
}

void KernelDir::start(bool trace) const {
    Launch launch{.argv = {HOST_KERNEL_PROGRAM, "--dir", paths_.dir, "start", "--quiet",
                           "--idle-exit", std::to_string(IDLE_EXIT_S)}};
    if (trace) {
        launch.argv.push_back("--trace");
    }
    Result started = run(launch);
    if (started.status != 0) {
        throw Failure("the kernel did not start: " + started.err);
    }
}

std::string KernelDir::status() const {
    std::string text;
    int result = host_kernel::control_request(paths_, host_kernel::CONTROL_STATUS, &text, nullptr);
    // An error becomes text, not an exception, so the waits keep trying while the kernel does not
    // answer, and their failure message shows the number.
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
                // Drops the pid: in "pid 812 runs" the search from 4 finds the space at 7, and
                // "runs" is left.
                rest = rest.substr(rest.find(' ', 4) + 1);
            }
            return rest;
        }
    }
    return "";
}

void KernelDir::wait_for_task(int task, const std::string& text) const {
    poll_until([&] { return task_state(task).find(text) != std::string::npos; },
               [&] {
                   return "task " + std::to_string(task) + " never showed \"" + text +
                          "\"; status:\n" + status();
               });
}

void KernelDir::wait_for_status(const std::string& text) const {
    poll_until([&] { return status().find(text) != std::string::npos; },
               [&] { return "the status never showed \"" + text + "\":\n" + status(); });
}

int KernelDir::kernel_processes() const {
    int count = 0;
    // /proc separates arguments with null bytes. Matching the closing one too keeps a directory
    // ".../k" from matching ".../k2".
    std::string dir_arg = std::string("--dir") + '\0' + paths_.dir + '\0';
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string args = proc_file("/proc/" + name + "/cmdline");
        std::string stat = proc_file("/proc/" + name + "/stat");
        // The program name in stat stands in parentheses and may itself contain ")", so the last
        // one is the end of the name; the state letter follows after a space. An empty stat means
        // the process has gone, and it counts as a zombie.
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

}  // namespace support
