// The host entry points, run as the programs they start.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_lowlib.h"
#include "host_test_support.h"

namespace {

using host_test::ProgramRun;
using host_test::run_program;
using host_test::TempDir;

int exit_status(const ProgramRun& run) {
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

TEST(ConsoleEntry, LaysOutTheAddressSpaceAndEntersMainWithItsArguments) {
    ProgramRun run = run_program(CONSOLE_ENTRY_PROBE, {"probe", "7", "two words", "%d"},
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
    EXPECT_EQ(exit_status(run), 7);
}

TEST(ConsoleEntry, PassesAnEmptyEnvironment) {
    ProgramRun run = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, {});
    EXPECT_EQ(run.out.substr(0, run.out.find("error word")), "argc 1: probe\nenvp: \n");
    EXPECT_EQ(exit_status(run), 0);
}

TEST(ConsoleEntry, SaysSoAndFailsWhenTheDataAreaIsTaken) {
    ProgramRun run = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, {"PROBE_OCCUPY=1"});
    EXPECT_EQ(run.out, "");
    std::string area = host_lowlib::ADDRESS_SANITIZER ? "0x10000000-0x1ffff000"  // host_lowlib.h
                                                      : "0x10000000-0x7fff0000";
    EXPECT_NE(run.err.find("probe: cannot reserve the data area " + area), std::string::npos)
        << run.err;
    EXPECT_EQ(exit_status(run), host_lowlib::SETUP_FAILED_STATUS);
}

// Started with 0, 1 or 2 closed, a program sees it closed, as on any Unix, and neither
// its own open nor one of the platform's takes the number.
TEST(ConsoleEntry, ADescriptorClosedAtStartStaysClosedForTheProgramAndItsNumberStaysFree) {
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        std::string n = std::to_string(fd);
        ProgramRun run = run_program(
            "/bin/sh", {"sh", "-c", "exec \"$0\" \"$@\" " + n + ">&-", DESCRIPTOR_PROBE, n}, {});
        EXPECT_EQ(fd == 1 ? run.err : run.out,
                  "read -9 write -9 fcntl -9 close -9 errno 9\n"
                  "read again -9\n"
                  "host open above 2\n"
                  "open above 2\n");
        EXPECT_EQ(exit_status(run), 0) << run.err;
    }
}

// A console program becomes a task at its first kernel call, and only then: the same
// entry serves hello, which makes none, and a tool of the system, which makes them.
TEST(ConsoleEntry, ConnectsToTheKernelAtTheFirstKernelCallAndNotBefore) {
    TempDir dir;
    std::vector<std::string> env = {"ITRON_KERNEL_DIR=" + dir.path() + "/kernel",
                                    "ITRON_HOST_KERNEL=" HOST_KERNEL_PROGRAM};
    ProgramRun quiet = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, env);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(exit_status(quiet), 0);
    EXPECT_NE(access((dir.path() + "/kernel").c_str(), F_OK), 0) << "a kernel was reached";

    env.push_back("PROBE_KERNEL_CALL=1");
    ProgramRun calling = run_program(CONSOLE_ENTRY_PROBE, {"probe"}, env);
    run_program(HOST_KERNEL_PROGRAM, {"host_kernel", "--dir", dir.path() + "/kernel", "stop"}, {});
    EXPECT_NE(calling.out.find("kernel backend installed\nget_tid 0 task\nopen -2\n"),
              std::string::npos)
        << calling.out << calling.err;
    EXPECT_EQ(exit_status(calling), 0) << calling.err;
}

// Never a bare trap: the call that cannot be made says so, and the status tells.
TEST(ConsoleEntry, AKernelCallWithoutAKernelSaysWhyAndEndsTheProgram) {
    TempDir dir;
    ProgramRun run =
        run_program(CONSOLE_ENTRY_PROBE, {"probe"},
                    {"ITRON_KERNEL_DIR=" + dir.path() + "/kernel",
                     "ITRON_HOST_KERNEL=" + dir.path() + "/no_host_kernel", "PROBE_KERNEL_CALL=1"});
    EXPECT_TRUE(run.out.ends_with("kernel backend installed\n")) << run.out;
    EXPECT_NE(run.err.find("no_host_kernel: No such file or directory\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("probe: kernel call "), std::string::npos) << run.err;
    EXPECT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(exit_status(run), host_lowlib::SETUP_FAILED_STATUS);
}

TEST(DriverEntry, ConnectsAfterTheLayerIsInPlaceThenStarts) {
    ProgramRun run = run_program(DRIVER_ENTRY_PROBE, {"rd_driver", "3"}, {});
    EXPECT_EQ(run.out,
              "connect_task\n"
              "start argc 2, connected\n"
              "brk 0 writable\n");
    EXPECT_EQ(exit_status(run), 3);
}

TEST(DriverEntry, DoesNotStartWithoutAKernel) {
    ProgramRun run = run_program(DRIVER_ENTRY_PROBE, {"rd_driver"}, {"PROBE_CONNECT_RESULT=-5"});
    EXPECT_EQ(run.out, "connect_task\n");
    EXPECT_EQ(run.err, "probe: no kernel\n");
    EXPECT_EQ(exit_status(run), host_lowlib::SETUP_FAILED_STATUS);
}

}  // namespace
