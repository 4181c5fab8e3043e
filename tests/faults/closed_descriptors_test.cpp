// Programs started with descriptor 0, 1 or 2 closed, as a shell does with <&-, >&- and
// 2>&-. The program sees that descriptor closed and nothing else: its reads and writes
// never reach the kernel's socket (the disk below holds a ter_tsk call that such a write
// would hand to the kernel), and a kernel started that way still holds its lock, so that
// a second one is never started.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_kernel/protocol.h"
#include "ramdisk.h"
#include "support/i386_files.h"
#include "watch.h"

namespace {

using e2e::Driver;
using support::Launch;
using support::Result;
namespace hk = host_kernel;

// argv run with descriptor fd closed.
Launch closed(int fd, const std::vector<std::string>& argv, const support::KernelDir& kernel) {
    Launch launch;
    launch.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(fd) + ">&-"};
    launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
    launch.env = kernel.env();
    return launch;
}

// The packet of a ter_tsk call of task: what the kernel would take it for.
std::string ter_tsk_call(int task) {
    hk::CallHeader header = {};
    header.number = kernlib::fn::ter_tsk;
    header.word_count = 1;
    header.words[0] = task;
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

struct ClientCase {
    const char* name;
    int closed;
    std::vector<std::string> args;
    int status;
};

// rdclient (the program given, run through prefix) with each case's descriptor closed.
void expect_client_sees_its_own_descriptor_closed(const std::vector<std::string>& prefix) {
    support::KernelDir kernel;
    kernel.start(/*trace=*/true);
    Driver driver(kernel, {});
    int driver_task = faults::task_id(kernel, driver.process().pid());
    support::TempDir files;
    const std::string call = ter_tsk_call(driver_task);
    ASSERT_EQ(call.size(), 28u);
    std::string file = files.write_file("call", call);
    ASSERT_EQ(e2e::rdclient(kernel, {"write", "0", file}).status, 0);
    const ClientCase cases[] = {
        // Its output is lost, not sent to the kernel.
        {"read with standard output closed", 1, {"read", "0", "28"}, -1},
        {"size with standard output closed", 1, {"size"}, -1},
        // Reading its input fails at once instead of waiting on its own socket.
        {"write from a closed standard input", 0, {"write", "0"}, 1},
        {"read with standard error closed", 2, {"read", "0", "28"}, 0},
    };
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result run = support::run(closed(c.closed, argv, kernel));
        if (c.status >= 0) {
            EXPECT_EQ(run.status, c.status) << run.err;
        }
        EXPECT_EQ(run.err.find("kernel error"), std::string::npos) << run.err;
        if (c.closed != 1) {
            EXPECT_EQ(run.out, c.closed == 2 ? call : "");
        }
        // The driver is the same task, the disk as written, no ter_tsk was made.
        EXPECT_EQ(faults::task_id(kernel, driver.process().pid()), driver_task);
        Result read = e2e::rdclient(kernel, {"read", "0", "28"});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, call);
        EXPECT_EQ(faults::kernel_log(kernel).find("ter_tsk("), std::string::npos);
    }
}

TEST(ClosedDescriptors, AClientSeesItsOwnDescriptorClosedAndTheDriverServesOn) {
    expect_client_sees_its_own_descriptor_closed({RDCLIENT_PROGRAM});
}

#ifdef I386RUN_PROGRAM
// The emulator's own descriptors (the program's file, the kernel socket) stay off them too.
TEST(ClosedDescriptors, AnEmulatedClientSeesItsOwnDescriptorClosedAndTheDriverServesOn) {
    const std::string client = i386_files::path("tools/rdclient/rdclient");
    REQUIRE_I386_FILE(client);
    expect_client_sees_its_own_descriptor_closed({I386RUN_PROGRAM, client});
}
#endif

TEST(ClosedDescriptors, ADriverWithoutStandardErrorServes) {
    support::KernelDir kernel;
    kernel.start();
    support::Process driver(closed(2, {RD_DRIVER_PROGRAM, "64"}, kernel));
    faults::wait_until(
        kernel,
        [&] { return kernel.status().find("\"driver.ramdisk\" -> port") != std::string::npos; },
        "the driver registered");
    Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, "65536\n");
    EXPECT_NE(faults::task_line(kernel, driver.pid()), "");
}

// The kernel holds its lock whichever descriptor was closed, and however it was started.
TEST(ClosedDescriptors, AKernelStartedWithoutOneOfThemIsTheOnlyKernel) {
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        support::KernelDir kernel;
        Result started = support::run(closed(
            fd, {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir, "start", "--quiet"}, kernel));
        ASSERT_EQ(started.status, 0) << started.err;
        int first = faults::kernel_pid(kernel);
        Result again = support::run(
            closed(fd, {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir, "start"}, kernel));
        EXPECT_EQ(again.status, 0) << again.err;
        if (fd != 2) {
            EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;
        }
        EXPECT_EQ(kernel.kernel_processes(), 1);
        EXPECT_EQ(faults::kernel_pid(kernel), first);
    }
    // Started on demand by a task that has one of them closed.
    support::KernelDir kernel;
    support::Process driver(closed(0, {RD_DRIVER_PROGRAM}, kernel));
    faults::wait_until(
        kernel,
        [&] { return kernel.status().find("\"driver.ramdisk\" -> port") != std::string::npos; },
        "the driver registered with the kernel it started");
    Result again = support::run(
        closed(0, {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir, "start"}, kernel));
    EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;
    EXPECT_EQ(kernel.kernel_processes(), 1);
    EXPECT_EQ(e2e::rdclient(kernel, {"size"}).out, "2097152\n");
}

}  // namespace
