// A client whose reply port has no room and who never receives: the driver's reply may
// wait for room only a bounded time, is then dropped, and the driver serves the others.
// The first drop is noted on the driver's console, later ones are not.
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

TEST(FullReplyPort, AReplyThatFindsNoRoomIsDroppedAndTheOthersAreServed) {
    support::KernelDir kernel;
    kernel.start();
    Driver driver(kernel, {});
    const rd::ID port = driver.announced_port();
    // A port of no room with nobody receiving, and a port of room for one reply that
    // holds one already; neither task ever receives.
    support::TaskProcess silent(kernel);
    ASSERT_TRUE(silent.greeting().starts_with("task ")) << silent.greeting();
    rd::ID no_room = std::stoi(silent.call("get_port 0 1060"));
    ASSERT_GT(no_room, 0);
    e2e::RawClient full(kernel);
    ASSERT_EQ(full.send(port, Request(rd::RD_OPEN, 1)), 0);
    faults::wait_until_receiving(kernel, driver);

    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        ASSERT_EQ(silent.call(read_request(port, no_room, 2)), "0");
        ASSERT_EQ(full.send(port, Request(rd::RD_READ, 3, 0, 100)), 0);
        // Served once each of those replies has been given up.
        support::Result size = e2e::rdclient(kernel, {"size"});
        EXPECT_EQ(size.status, 0) << size.err;
        EXPECT_EQ(size.out, "2097152\n");
        faults::wait_until_receiving(kernel, driver);
    }
    // Four replies dropped, one note; the full port still holds only the open's reply.
    std::string console = driver.console();
    EXPECT_EQ(faults::lines_with(console, "rd: "), 1) << console;
    EXPECT_NE(console.find("port " + std::to_string(no_room)), std::string::npos) << console;
    e2e::Reply kept = full.receive(0);
    EXPECT_EQ(kept.result, 0);
    EXPECT_EQ(kept.reply.open.handle, 1);
    EXPECT_EQ(full.receive(0).result, kernlib::E_TMOUT);
}

}  // namespace
