/*
 * Answers the fault tests' questions by reading the kernel's status and log as text, afresh at
 * each call and with nothing kept between calls. task_line finds a process's line in the status,
 * and task_id and wait_until_receiving both build on it. wait_until is the polling loop under the
 * waits, so a condition given to it has to fetch its own fresh state.
 */
#include "watch.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "host_kernel/control.h"
#include "ramdisk.h"

namespace faults {

std::string task_line(const support::KernelDir& kernel, pid_t pid) {
    std::istringstream lines(kernel.status());
    std::string line;
    // The blanks on both sides make the match exact: pid 12 is not found in a line for pid 123.
    std::string mark = " pid " + std::to_string(pid) + " ";
    while (std::getline(lines, line)) {
        if (line.starts_with("  task ") && line.find(mark) != std::string::npos) {
            return line;
        }
    }
    return "";
}

int task_id(const support::KernelDir& kernel, pid_t pid) {
    std::string line = task_line(kernel, pid);
    // The prefix "  task " that task_line matched is 7 characters long, so the id starts at index
    // 7; stoi stops at the first character that is no digit.
    return line.empty() ? 0 : std::stoi(line.substr(7));
}

int kernel_pid(const support::KernelDir& kernel) {
    std::string text;
    int pid = 0;
    int result =
        host_kernel::control_request(kernel.paths(), host_kernel::CONTROL_STATUS, &text, &pid);
    return result == 0 ? pid : 0;
}

std::string kernel_log(const support::KernelDir& kernel) {
    return support::read_file(kernel.paths().log);
}

int lines_with(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

void wait_until(const support::KernelDir& kernel, const std::function<bool()>& done,
                const std::string& what, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        // The deadline is checked only after done() has failed, so the condition is tried at least
        // once, even with a time-out of 0.
        if (std::chrono::steady_clock::now() > deadline) {
            throw support::Failure(what + " never happened; the kernel's status:\n" +
                                   kernel.status());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void wait_until_receiving(const support::KernelDir& kernel, e2e::Driver& driver) {
    std::string receiving = "waits rcv_mbf on mbf " + std::to_string(driver.announced_port());
    wait_until(
        kernel,
        [&] {
            return task_line(kernel, driver.process().pid()).find(receiving) != std::string::npos;
        },
        "the driver waiting for a request");
}

}  // namespace faults
