// Clients whose reply ports have no room while the driver answers them: the driver keeps
// their replies, serves the others meanwhile, and delivers the kept ones in order once
// the clients receive.
#include <gtest/gtest.h>

#include <string>

#include "ramdisk.h"
#include "rd_driver/rd_driver.h"
#include "watch.h"

namespace {

using e2e::Driver;
using e2e::Request;

// A read request of a task's own making, answered to reply_port.
std::string read_request(rd::ID driver, rd::ID reply_port, rd::W handle) {
    rd::device_request request = {};
    request.reply_port = reply_port;
    request.command = rd::RD_READ;
    request.body.handle = handle;
    request.body.length = 100;
    std::string bytes(reinterpret_cast<const char*>(&request), 28);
    return "snd " + std::to_string(driver) + " 28 " + support::hex(bytes);
}

TEST(FullReplyPort, RepliesThatFindNoRoomAreKeptInOrderAndTheOthersAreServed) {
    support::KernelDir kernel;
    kernel.start();
    Driver driver(kernel, {});
    const rd::ID port = driver.announced_port();
    // A port of no room with nobody receiving, and a port of room for one reply that
    // holds one already; neither task receives until the end.
    support::TaskProcess silent(kernel);
    ASSERT_TRUE(silent.greeting().starts_with("task ")) << silent.greeting();
    rd::ID no_room = std::stoi(silent.call("get_port 0 1060"));
    ASSERT_GT(no_room, 0);
    e2e::RawClient full(kernel);
    ASSERT_EQ(full.send(port, Request(rd::RD_OPEN, 1)), 0);
    faults::wait_until_receiving(kernel, driver);

    for (rd::W round : {0, 1}) {
        SCOPED_TRACE(round);
        ASSERT_EQ(silent.call(read_request(port, no_room, 2 + round)), "0");
        ASSERT_EQ(full.send(port, Request(rd::RD_READ, 4 + round, 0, 100)), 0);
        support::Result size = e2e::rdclient(kernel, {"size"});
        EXPECT_EQ(size.status, 0) << size.err;
        EXPECT_EQ(size.out, "2097152\n");
    }
    // Nothing dropped; the full port takes its replies in the order of its requests.
    std::string console = driver.console();
    EXPECT_EQ(faults::lines_with(console, "rd: "), 0) << console;
    EXPECT_EQ(full.receive(0).reply.open.handle, 1);
    for (rd::W handle : {4, 5}) {
        e2e::Reply kept = full.receive(support::TIMEOUT_MS);
        EXPECT_EQ(kept.result, 0);
        EXPECT_EQ(kept.reply.read.handle, handle);
        EXPECT_EQ(kept.reply.read.done_length, 100);
    }
    for (rd::W handle : {2, 3}) {
        std::string line = silent.call("trcv " + std::to_string(no_room) + " 1060 " +
                                       std::to_string(support::TIMEOUT_MS));
        ASSERT_TRUE(line.starts_with("0 1060 ")) << line.substr(0, 40);
        rd::W got = 0;
        for (int i = 0; i < 4; ++i) {
            got |= std::stoi(line.substr(7 + 32 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16)
                   << (8 * i);
        }
        EXPECT_EQ(got, handle);
    }
}

}  // namespace
