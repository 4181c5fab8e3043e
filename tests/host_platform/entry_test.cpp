// The host entry points, run as the programs they start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_lowlib.h"
#include "support/kernel_dir.h"
#include "support/process.h"

namespace {

// Runs the program at path with argv and exactly the environment env.
support::Result run_program(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env) {
    return support::run({.argv = argv, .program = path, .env = env, .exact_env = true});
}

TEST(ConsoleEntry, LaysOutTheAddressSpaceAndEntersMainWithItsArguments) {
    support::Result run = run_program(CONSOLE_ENTRY_PROBE, {"probe", "7", "two words", "%d"},
                                      {"HOME=/nowhere", "EMPTY="});
    EXPECT_EQ(run.out,
              "argc 4: probe 7 two words %d\n"
              "envp: HOME=/nowhere EMPTY=\n"
              "error word 0\n"
              "kernel backend installed\n"
              "open -2\n"
              "errno 2\n"
              "brk 512 MiB 0 zeroed writable\n"
              "brk to the error word's page 0 zeroed writable\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 7);
}

TEST(ConsoleEntry, PassesAnEmptyEnvironment) {
    support::Result run = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, {});
    EXPECT_EQ(run.out.substr(0, run.out.find("error word")), "argc 1: probe\nenvp: \n");
    EXPECT_EQ(run.status, 0);
}

TEST(ConsoleEntry, SaysSoAndFailsWhenTheDataAreaIsTaken) {
    support::Result run = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, {"PROBE_OCCUPY=1"});
    EXPECT_EQ(run.out, "");
    std::string area = host_lowlib::ADDRESS_SANITIZER ? "0x10000000-0x1ffff000"  // host_lowlib.h
                                                      : "0x10000000-0x7fff0000";
    EXPECT_NE(run.err.find("probe: cannot reserve the data area " + area), std::string::npos)
        << run.err;
    EXPECT_EQ(run.status, host_lowlib::SETUP_FAILED_STATUS);
}

// Started with 0, 1 or 2 closed, a program sees it closed, as on any Unix, and neither
// its own open nor one of the platform's takes the number.
TEST(ConsoleEntry, ADescriptorClosedAtStartStaysClosedForTheProgramAndItsNumberStaysFree) {
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        std::string n = std::to_string(fd);
        support::Result run = run_program(
            "/bin/sh", {"sh", "-c", "exec \"$0\" \"$@\" " + n + ">&-", DESCRIPTOR_PROBE, n}, {});
        EXPECT_EQ(fd == 1 ? run.err : run.out,
                  "read -9 write -9 fcntl -9 close -9 errno 9\n"
                  "read again -9\n"
                  "host open above 2\n"
                  "open above 2\n");
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

// A console program becomes a task at its first kernel call, and only then: the same
// entry serves hello, which makes none, and a tool of the system, which makes them.
TEST(ConsoleEntry, ConnectsToTheKernelAtTheFirstKernelCallAndNotBefore) {
    support::KernelDir kernel;
    support::Result quiet = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, kernel.env());
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(kernel.kernel_processes(), 0) << "a kernel was started";

    std::vector<std::string> env = kernel.env();
    env.push_back("PROBE_KERNEL_CALL=1");
    support::Result calling = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, env);
    EXPECT_NE(calling.out.find("kernel backend installed\nget_tid 0 task\nopen -2\n"),
              std::string::npos)
        << calling.out << calling.err;
    EXPECT_EQ(calling.status, 0) << calling.err;
}

// Never a bare trap: the call that cannot be made says so, and the status tells.
TEST(ConsoleEntry, AKernelCallWithoutAKernelSaysWhyAndEndsTheProgram) {
    support::KernelDir kernel;
    std::vector<std::string> env = kernel.env();
    env.push_back("ITRON_HOST_KERNEL=" + kernel.base() + "/no_host_kernel");
    env.push_back("PROBE_KERNEL_CALL=1");
    support::Result run = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, env);
    EXPECT_TRUE(run.out.ends_with("kernel backend installed\n")) << run.out;
    EXPECT_NE(run.err.find("no_host_kernel: No such file or directory\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("probe: kernel call "), std::string::npos) << run.err;
    EXPECT_EQ(run.status, host_lowlib::SETUP_FAILED_STATUS);
}

TEST(DriverEntry, ConnectsAfterTheLayerIsInPlaceThenStarts) {
    support::Result run = run_program(DRIVER_ENTRY_PROBE, {"rd_driver", "3"}, {});
    EXPECT_EQ(run.out,
              "connect_task\n"
              "start argc 2, connected\n"
              "brk 0 writable\n");
    EXPECT_EQ(run.status, 3);
}

TEST(DriverEntry, DoesNotStartWithoutAKernel) {
    support::Result run =
        run_program(DRIVER_ENTRY_PROBE, {"rd_driver"}, {"PROBE_CONNECT_RESULT=-5"});
    EXPECT_EQ(run.out, "connect_task\n");
    EXPECT_EQ(run.err, "probe: no kernel\n");
    EXPECT_EQ(run.status, host_lowlib::SETUP_FAILED_STATUS);
}

}  // namespace
