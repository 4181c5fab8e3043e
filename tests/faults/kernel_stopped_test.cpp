// The kernel stopped (host_kernel stop) or killed (SIGKILL) under tasks that wait in it:
// a driver waiting for a request, a client task waiting on its own reply port, rdclient
// waiting for a reply, and a stopped driver that goes on only afterwards. Every one of
// them says that the connection was lost and ends with status 129; none hangs. A kernel
// started afterwards in the same directory serves a new driver.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host_kernel/protocol.h"
#include "ramdisk.h"
#include "watch.h"

namespace {

using e2e::Driver;
using e2e::RawClient;
using e2e::Request;
using support::Process;

constexpr int LOST = host_kernel::EXIT_KERNEL_LOST;
const std::string LOST_MESSAGE = "host kernel: connection to the kernel lost";

enum class Ending { stop, kill };

struct Way {
    const char* name;
    Ending ending;
};

void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

void end_kernel(const support::KernelDir& kernel, Ending ending) {
    if (ending == Ending::stop) {
        support::Launch launch;
        launch.argv = {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir, "stop"};
        support::Result stop = support::run(launch);
        EXPECT_EQ(stop.status, 0) << stop.err;
        return;
    }
    int pid = faults::kernel_pid(kernel);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
}

class KernelEnded : public ::testing::TestWithParam<Way> {};

TEST_P(KernelEnded, EveryWaitingTaskEndsWithAnErrorAndANewKernelServes) {
    support::KernelDir kernel;
    kernel.start();
    // The registered driver, stopped below with rdclient's request in hand, and a second
    // one whose name is taken: it serves its own port and waits there.
    Driver held(kernel, {});
    Driver idle(kernel, {});
    auto waits = [&](pid_t pid, const std::string& state) {
        return faults::task_line(kernel, pid).find(state) != std::string::npos;
    };
    const std::string held_port = std::to_string(held.announced_port());
    const std::string idle_port = std::to_string(idle.announced_port());
    faults::wait_until(
        kernel, [&] { return waits(held.process().pid(), "waits rcv_mbf on mbf " + held_port); },
        "the first driver waiting for a request");
    ASSERT_EQ(kill(held.process().pid(), SIGSTOP), 0);

    support::Launch launch;
    launch.argv = {RDCLIENT_PROGRAM, "size"};
    launch.env = kernel.env();
    Process client(launch);
    // A request that the driver drops unanswered: the task then waits on its reply port.
    RawClient raw(kernel);
    ASSERT_EQ(raw.send(idle.announced_port(), Request(5, 1)), 0);
    raw.queue_receive();
    const std::string raw_port = std::to_string(raw.reply_port());
    faults::wait_until(
        kernel,
        [&] {
            // rdclient waits for its reply, or sends a probe behind its request.
            std::string line = faults::task_line(kernel, client.pid());
            bool client_waits =
                line.find("waits trcv_mbf on mbf ") != std::string::npos ||
                line.find("waits tsnd_mbf on mbf " + held_port + ",") != std::string::npos;
            return client_waits &&
                   waits(idle.process().pid(), "waits rcv_mbf on mbf " + idle_port) &&
                   waits(raw.task().pid(), "waits rcv_mbf on mbf " + raw_port);
        },
        "every task waiting");

    end_kernel(kernel, GetParam().ending);
    EXPECT_EQ(idle.process().wait(), LOST);
    EXPECT_NE(idle.console().find(LOST_MESSAGE), std::string::npos) << idle.console();
    EXPECT_EQ(client.wait(), LOST);
    EXPECT_NE(client.err().find(LOST_MESSAGE), std::string::npos) << client.err();
    EXPECT_EQ(client.out(), "");
    EXPECT_EQ(raw.task().wait_exit(), LOST);
    EXPECT_NE(raw.task().console().find(LOST_MESSAGE), std::string::npos) << raw.task().console();
    // Let go, the stopped driver serves the request it holds and finds no kernel.
    ASSERT_EQ(kill(held.process().pid(), SIGCONT), 0);
    EXPECT_EQ(held.process().wait(), LOST);
    EXPECT_NE(held.console().find(LOST_MESSAGE), std::string::npos) << held.console();
    EXPECT_EQ(kernel.kernel_processes(), 0);

    kernel.start();
    Driver again(kernel, {});
    support::Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, "2097152\n");
}

const Way ways[] = {
    {"Stopped", Ending::stop},
    {"Killed", Ending::kill},
};

INSTANTIATE_TEST_SUITE_P(Faults, KernelEnded, ::testing::ValuesIn(ways),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
