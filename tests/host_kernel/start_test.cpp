// Starting the kernel on demand: what a task does when the kernel cannot be started for
// a reason that will not go away, and a directory named relative to where it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "host_kernel/protocol.h"
#include "support/task_process.h"

namespace {

using support::KernelDir;
using support::TaskProcess;
namespace hk = host_kernel;

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

struct LastingCase {
    const char* name;
    std::function<void(const KernelDir&)> prepare;
    std::vector<std::string> env;
    std::string reason;
};

// Trying again for 10 s would only say the same thing 50 times.
TEST(StartOnDemand, AReasonThatCannotGoAwayIsSaidOnceAndTheTaskGivesUp) {
    auto nothing = [](const KernelDir&) {};
    auto socket_is_a_directory = [](const KernelDir& dir) {
        ASSERT_EQ(mkdir(dir.paths().dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.paths().socket.c_str(), 0700), 0);
    };
    const std::string idle = hk::IDLE_EXIT_ENV;
    const LastingCase cases[] = {
        {"idle limit not a number",
         nothing,
         {idle + "=abc"},
         idle + ": not a number of seconds: abc"},
        {"idle limit negative", nothing, {idle + "=-1"}, idle + ": not a number of seconds: -1"},
        {"idle limit with trailing junk",
         nothing,
         {idle + "=5s"},
         idle + ": not a number of seconds: 5s"},
        {"no kernel program there",
         nothing,
         {std::string(hk::PROGRAM_ENV) + "=/nonexistent/host_kernel"},
         "cannot start /nonexistent/host_kernel: No such file or directory"},
        {"a directory in the socket's place",
         socket_is_a_directory,
         {},
         "kernel.sock: a directory in the socket's place; remove it"},
    };
    for (const LastingCase& c : cases) {
        SCOPED_TRACE(c.name);
        KernelDir dir;
        c.prepare(dir);
        TaskProcess task(dir, {}, c.env);
        EXPECT_EQ(task.greeting(), "connect " + std::to_string(kernlib::E_SYS));
        EXPECT_EQ(task.wait_exit(), 1);  // the test task's own status for a failed connect
        std::string console = task.console();
        EXPECT_EQ(count_of(console, c.reason), 1) << console;
        EXPECT_EQ(count_of(console, "no kernel could be started"), 1) << console;
        EXPECT_EQ(dir.kernel_processes(), 0);
    }
}

TEST(StartOnDemand, ARelativeDirectoryIsTakenFromWhereTheTaskRuns) {
    KernelDir dir;
    // The kernel leaves the task's directory at once; its socket and log stay where the
    // task meant them.
    TaskProcess task(dir, {"/usr/bin/env", "-C", dir.base()}, {std::string(hk::DIR_ENV) + "=k"});
    ASSERT_TRUE(task.greeting().starts_with("task ")) << task.greeting() << task.console();
    EXPECT_NE(dir.status().find("socket " + dir.paths().socket), std::string::npos) << dir.status();
    struct stat st = {};
    EXPECT_EQ(stat(dir.paths().log.c_str(), &st), 0);
}

}  // namespace
