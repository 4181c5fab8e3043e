// Requests shorter than the fields of their command: the driver reads what did not
// arrive as zeros, whatever an earlier request left in its buffer, and answers. One that
// does not name its reply port is answered to port 0, which fails like any bad port.
#include <gtest/gtest.h>

#include <string>

#include "ramdisk.h"
#include "rd_driver/rd_driver.h"
#include "watch.h"

namespace {

using e2e::Driver;
using e2e::Reply;
using e2e::Request;

TEST(ShortRequest, IsAnsweredWithZerosForWhatDidNotArrive) {
    support::KernelDir kernel;
    kernel.start(/*trace=*/true);  // the driver's replies and their results in kernel.log
    Driver driver(kernel, {"64"});
    const rd::ID port = driver.announced_port();
    e2e::RawClient client(kernel);

    // A whole read first, so that the driver's buffer holds its fields.
    ASSERT_EQ(client.send(port, Request(rd::RD_READ, 7, 100, 10)), 0);
    EXPECT_EQ(client.receive(support::TIMEOUT_MS).reply.read.done_length, 10);

    // An open of 16 bytes: no handle.
    ASSERT_EQ(client.send(port, Request(rd::RD_OPEN, 9, 0, 0, "", 16)), 0);
    Reply open = client.receive(support::TIMEOUT_MS);
    ASSERT_EQ(open.result, 0);
    EXPECT_EQ(open.size, rd::RD_REPLY_SIZE);
    EXPECT_EQ(open.reply.open.handle, 0);
    EXPECT_EQ(open.reply.open.disk_size, 64 * 1024);

    // A read without its length: a read of nothing.
    ASSERT_EQ(client.send(port, Request(rd::RD_READ, 11, 100, 10, "", 24)), 0);
    Reply read = client.receive(support::TIMEOUT_MS);
    ASSERT_EQ(read.result, 0);
    EXPECT_EQ(read.reply.read.handle, 11);
    EXPECT_EQ(read.reply.read.done_length, 0);

    // One zero byte: an open whose reply goes to port 0 and fails; the driver serves on.
    ASSERT_EQ(client.task().call("snd " + std::to_string(port) + " 1 00"), "0");
    int driver_task = faults::task_id(kernel, driver.process().pid());
    faults::wait_until(
        kernel,
        [&] {
            return faults::kernel_log(kernel).find("task " + std::to_string(driver_task) +
                                                   " (rd_driver): psnd_mbf(0, 1060, ") !=
                   std::string::npos;
        },
        "the driver's reply to port 0");
    EXPECT_EQ(client.receive(0).result, kernlib::E_TMOUT);
    support::Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, "65536\n");
}

}  // namespace
