/*
 * Drives the test task over pipes, one line out per command and one line back. The task's first
 * line is its greeting, so send() reads that before writing; otherwise receive() would return it
 * as an answer. Once standard output has ended, reads give "(ended)" instead of throwing.
 */
#include "support/task_process.h"

#include <cstdio>

namespace support {
namespace {

Launch task_launch(const KernelDir& dir, const std::vector<std::string>& prefix,
                   const std::vector<std::string>& env) {
    Launch launch{.argv = prefix, .env = dir.env(), .interactive = true};
    // The program follows the prefix words, so with an empty prefix it is argv[0] itself.
    launch.argv.push_back(HK_TEST_TASK_PROGRAM);
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    return launch;
}

}  // namespace

TaskProcess::TaskProcess(const KernelDir& dir, const std::vector<std::string>& prefix,
                         const std::vector<std::string>& env)
    : process_(task_launch(dir, prefix, env)) {}

TaskProcess::~TaskProcess() {
    // End of input ends the task; one that waits in the kernel is killed.
    process_.close_input();
    // A wait that runs out kills the task and throws, and no exception may leave a destructor.
    try {
        process_.wait(200);
    } catch (const Failure&) {
    }
}

const std::string& TaskProcess::greeting() {
    if (greeting_.empty()) {
        greeting_ = process_.read_out_line().value_or("(ended)");
        // "task 12" gives id 12; a "connect" line or "(ended)" leaves id_ at 0.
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

void TaskProcess::send(const std::string& command) {
    greeting();
    process_.send(command + "\n");
}

std::string TaskProcess::receive() { return process_.read_out_line().value_or("(ended)"); }

std::string TaskProcess::call(const std::string& command) {
    send(command);
    return receive();
}

std::string TaskProcess::console() { return process_.err(); }

int TaskProcess::wait_exit() { return process_.wait(); }

void TaskProcess::kill_now() {
    process_.kill_now();
    process_.wait();
}

std::string hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        text += digits;
    }
    // The task's from_hex reads "-" as no bytes; an empty word would vanish between the spaces of
    // a command.
    return text.empty() ? "-" : text;
}

}  // namespace support
