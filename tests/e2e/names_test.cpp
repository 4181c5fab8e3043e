// Tasks by name: status and trace show each task's program beside its pid, every trace
// line has its time, and a second driver, refused the name "driver.ramdisk", is in the log
// and in status rather than running silent and unreachable.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "ramdisk.h"

namespace {

// "task 129 (rd_driver) pid 4242" of the process's task, as status shows it.
std::string task_of(const support::KernelDir& kernel, pid_t pid, const std::string& name) {
    std::smatch m;
    std::string status = kernel.status();
    std::regex line("\n  task ([0-9]+) pid " + std::to_string(pid) + " \\(" + name + "\\) ");
    if (!std::regex_search(status, m, line)) {
        throw support::Failure("no task of pid " + std::to_string(pid) + " (" + name + ") in:\n" +
                               status);
    }
    return "task " + m[1].str() + " (" + name + ") pid " + std::to_string(pid);
}

TEST(Names, ASecondDriverRefusedTheNameIsInTheLogAndInStatus) {
    support::KernelDir kernel;
    kernel.start();  // no trace: the refusal is noted all the same
    e2e::Driver first(kernel, {});
    e2e::Driver second(kernel, {"1024"});
    kernel.wait_for_status("refused registrations: 1\n");
    const std::string first_task = task_of(kernel, first.process().pid(), "rd_driver");
    const std::string second_task = task_of(kernel, second.process().pid(), "rd_driver");
    std::string refusal = "\"driver.ramdisk\" for " + second_task + ": " + first_task + " had it";
    EXPECT_NE(kernel.status().find("  " + refusal + "\n"), std::string::npos) << kernel.status();
    std::string log = support::read_file(kernel.paths().log);
    std::regex note(R"(\n\[ *[0-9]+\.[0-9]{6}\] port manager: )" +
                    std::regex_replace(second_task, std::regex(R"([()])"), R"(\$&)") +
                    " cannot register \"driver\\.ramdisk\": " +
                    std::regex_replace(first_task, std::regex(R"([()])"), R"(\$&)") + " has it\n");
    EXPECT_TRUE(std::regex_search(log, note)) << log;

    // The client reaches the first; once it has gone, the client says what it found and
    // does not ask whether a driver runs (one does), and status says the name is free.
    support::Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.out, "2097152\n");
    first.process().end_with(SIGKILL);
    kernel.wait_for_status(refusal + "; the name is free now\n");
    size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 1);
    EXPECT_EQ(size.err,
              "rdclient: cannot find driver.ramdisk: the port manager gives no port for it "
              "(result 1); start the driver, or wait for it: host_kernel wait driver.ramdisk\n");

    // The refused driver gone, so is its refusal.
    second.process().end_with(SIGKILL);
    kernel.wait_for_status("tasks: 0 connected");
    EXPECT_EQ(kernel.status().find("refused"), std::string::npos) << kernel.status();
}

TEST(Names, TheTraceShowsEachTaskByNameWithATimeOnEveryLine) {
    support::KernelDir kernel;
    kernel.start(/*trace=*/true);
    e2e::Driver driver(kernel, {});
    support::Result size = e2e::rdclient(kernel, {"size"});
    ASSERT_EQ(size.status, 0) << size.err;
    std::string log = support::read_file(kernel.paths().log);
    const std::regex stamp(R"(^\[ *[0-9]+\.[0-9]{6}\] )");
    const std::string driver_task = task_of(kernel, driver.process().pid(), "rd_driver");
    const std::string driver_label = driver_task.substr(0, driver_task.find(" pid "));
    bool client_seen = false;
    bool driver_seen = false;
    std::size_t at = log.find('\n') + 1;  // after the kernel's first line, its start
    for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = log.substr(at, end - at);
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        driver_seen = driver_seen || line.find("] " + driver_label + ": ") != std::string::npos;
        client_seen = client_seen || line.find(" (rdclient): ") != std::string::npos;
    }
    EXPECT_TRUE(driver_seen) << log;
    EXPECT_TRUE(client_seen) << log;
    EXPECT_NE(log.find(driver_label + ": connected, pid " + std::to_string(driver.process().pid()) +
                       "\n"),
              std::string::npos)
        << log;
}

}  // namespace
