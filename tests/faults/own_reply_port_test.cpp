// A request that names the driver's own receive port as its reply port: the reply could
// only wait there for ever, since nobody but the driver receives from that port. The
// driver drops it, like a request it does not know, and serves the next client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ramdisk.h"
#include "rd_driver/rd_driver.h"
#include "watch.h"

namespace {

using e2e::Driver;
using e2e::Request;

TEST(OwnReplyPort, ARequestNamingTheDriversOwnPortIsDroppedAndTheNextClientIsServed) {
    support::KernelDir kernel;
    kernel.start();
    Driver driver(kernel, {});
    e2e::RawClient raw(kernel);
    const rd::ID port = driver.announced_port();
    for (rd::W command : {rd::RD_OPEN, rd::RD_READ, rd::RD_WRITE, rd::RD_CLOSE, rd::RD_CONTROL}) {
        SCOPED_TRACE(command);
        rd::device_request request = {};
        request.reply_port = port;
        request.command = command;
        request.body.length = 4;
        std::memcpy(request.body.data, "lost", 4);
        std::string bytes(reinterpret_cast<const char*>(&request), 32);
        ASSERT_EQ(raw.task().call("snd " + std::to_string(port) + " 32 " + support::hex(bytes)),
                  "0");
        // Taken and dropped: the driver waits for the next request, its port holds nothing.
        faults::wait_until_receiving(kernel, driver);
        support::Result size = e2e::rdclient(kernel, {"size"});
        EXPECT_EQ(size.status, 0) << size.err;
        EXPECT_EQ(size.out, "2097152\n");
    }
    // The write stored nothing.
    EXPECT_EQ(e2e::rdclient(kernel, {"read", "0", "4"}).out, std::string(4, '\0'));
}

}  // namespace
