// A client killed (SIGKILL) with a request in flight: the driver's reply to the dead
// client's port fails, the kernel has deleted that port, and the driver goes on serving
// the next client.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ramdisk.h"
#include "rd_driver/rd_driver.h"
#include "watch.h"

namespace {

using e2e::Driver;
using e2e::RawClient;
using e2e::Reply;
using e2e::Request;
using e2e::W;

class ClientKilled : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel.start(/*trace=*/true);  // the driver's calls and their results in kernel.log
        driver = std::make_unique<Driver>(kernel, std::vector<std::string>{});
        port = driver->announced_port();
        driver_task = faults::task_id(kernel, driver->process().pid());
        doomed = std::make_unique<RawClient>(kernel);
        next = std::make_unique<RawClient>(kernel);
        ASSERT_EQ(next->find_driver(), port);
    }

    void wait_for_driver(const std::string& state) {
        faults::wait_until(
            kernel, [&] { return kernel.task_state(driver_task).find(state) != std::string::npos; },
            "the driver in \"" + state + "\"");
    }

    // Kills the doomed client and waits until the kernel has released its task and port.
    void kill_doomed() {
        pid_t pid = doomed->task().pid();
        std::string its_port = "  mbf " + std::to_string(doomed->reply_port()) + " ";
        doomed->task().kill_now();
        faults::wait_until(
            kernel,
            [&] {
                std::string status = kernel.status();
                return faults::task_line(kernel, pid).empty() &&
                       status.find(its_port) == std::string::npos;
            },
            "the killed client's task and port released");
    }

    // The driver's reply to the dead client's port, as the trace shows it, with result.
    void expect_reply_failed(const std::string& result) {
        std::string call = "task " + std::to_string(driver_task) + " (rd_driver): psnd_mbf(" +
                           std::to_string(dead_port) + ", 1060, ";
        faults::wait_until(
            kernel,
            [&] {
                std::istringstream log(faults::kernel_log(kernel));
                std::string line;
                while (std::getline(log, line)) {
                    // After the line's time, "[    1.234567] ".
                    std::size_t stamp = line.find("] ");
                    if (line.starts_with("[") && stamp != std::string::npos &&
                        line.compare(stamp + 2, call.size(), call) == 0 &&
                        line.ends_with(") " + result)) {
                        return true;
                    }
                }
                return false;
            },
            "the trace line \"" + call + "...) " + result + "\"");
    }

    // The next client's write and read, answered as on a fresh disk.
    void expect_next_served() {
        std::string bytes = e2e::pattern(700, 21);
        ASSERT_EQ(next->send(port, Request(rd::RD_WRITE, 31, 9000, 700, bytes)), 0);
        Reply write = next->receive(support::TIMEOUT_MS);
        ASSERT_EQ(write.result, 0);
        EXPECT_EQ(write.reply.write.handle, 31);
        EXPECT_EQ(write.reply.write.done_length, 700);
        ASSERT_EQ(next->send(port, Request(rd::RD_READ, 32, 9000, 700)), 0);
        Reply read = next->receive(support::TIMEOUT_MS);
        ASSERT_EQ(read.result, 0);
        EXPECT_EQ(read.reply.read.handle, 32);
        EXPECT_TRUE(std::string(read.reply.read.data, 700) == bytes);
        support::Result size = e2e::rdclient(kernel, {"size"});
        EXPECT_EQ(size.out, "2097152\n") << size.err;
        wait_for_driver("waits rcv_mbf on mbf " + std::to_string(port));
    }

    support::KernelDir kernel;
    std::unique_ptr<Driver> driver;
    W port = 0;
    int driver_task = 0;
    std::unique_ptr<RawClient> doomed;
    std::unique_ptr<RawClient> next;
    W dead_port = 0;
};

TEST_F(ClientKilled, AfterTheDriverTookItsRequestTheReplyFindsNoPort) {
    wait_for_driver("waits rcv_mbf on mbf " + std::to_string(port));
    // Stopped, the driver has the request in hand but answers only once the client is gone.
    ASSERT_EQ(kill(driver->process().pid(), SIGSTOP), 0);
    ASSERT_EQ(doomed->send(port, Request(rd::RD_READ, 7, 0, 100)), 0);
    dead_port = doomed->reply_port();
    kill_doomed();
    ASSERT_EQ(kill(driver->process().pid(), SIGCONT), 0);
    expect_reply_failed("= -52 E_NOEXS");
    expect_next_served();
}

TEST_F(ClientKilled, AReplyKeptForAClientThatIsKilledIsDropped) {
    // The client's port holds one reply: the first is stored, the driver keeps the second
    // and serves the next client while the first still lives.
    ASSERT_EQ(doomed->send(port, Request(rd::RD_OPEN, 1)), 0);
    ASSERT_EQ(doomed->send(port, Request(rd::RD_READ, 2, 0, 1024)), 0);
    dead_port = doomed->reply_port();
    wait_for_driver("waits trcv_mbf on mbf " + std::to_string(port));
    ASSERT_EQ(next->send(port, Request(rd::RD_OPEN, 30)), 0);
    Reply answered = next->receive(support::TIMEOUT_MS);
    EXPECT_EQ(answered.result, 0);
    EXPECT_EQ(answered.reply.open.handle, 30);
    EXPECT_EQ(answered.reply.open.disk_size, 2097152);
    kill_doomed();
    expect_reply_failed("= -52 E_NOEXS");
    expect_next_served();
}

TEST_F(ClientKilled, AnRdclientKilledInTheMiddleOfADumpLeavesNothingBehind) {
    next.reset();
    doomed.reset();
    driver.reset();
    // A disk large enough that the dump is far from its end at its first progress line.
    driver = std::make_unique<Driver>(kernel, std::vector<std::string>{"32768"});
    port = driver->announced_port();
    driver_task = faults::task_id(kernel, driver->process().pid());
    support::Launch launch;
    launch.argv = {RDCLIENT_PROGRAM, "--progress", "dump"};
    launch.env = kernel.env();
    support::Process dump(launch);
    dump.wait_for_err("rdclient: 4194304 of 33554432 bytes\n");
    pid_t pid = dump.pid();
    dump.kill_now();
    EXPECT_EQ(dump.wait(), 128 + SIGKILL);
    // Its task and port go; the driver and the port manager's port stay.
    faults::wait_until(
        kernel,
        [&] {
            return faults::task_line(kernel, pid).empty() &&
                   kernel.status().find("message buffers: 2,") != std::string::npos;
        },
        "the killed rdclient's task and port released");
    next = std::make_unique<RawClient>(kernel);
    EXPECT_EQ(next->find_driver(), port);
    std::string bytes = e2e::pattern(700, 21);
    ASSERT_EQ(next->send(port, Request(rd::RD_WRITE, 31, 33554432 - 700, 700, bytes)), 0);
    Reply write = next->receive(support::TIMEOUT_MS);
    ASSERT_EQ(write.result, 0);
    EXPECT_EQ(write.reply.write.handle, 31);
    EXPECT_EQ(write.reply.write.done_length, 700);
    support::Result tail = e2e::rdclient(kernel, {"read", std::to_string(33554432 - 700), "700"});
    EXPECT_EQ(tail.status, 0) << tail.err;
    EXPECT_TRUE(tail.out == bytes);
}

}  // namespace
