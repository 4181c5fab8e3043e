// A task that tries to take "driver.ramdisk" from the running driver, so that clients'
// requests (and a write's data) would reach it instead: the port manager lets only the
// task that registered a name withdraw it, and the client is served by the driver.
#include <gtest/gtest.h>

#include <string>

#include "host_kernel/protocol.h"
#include "ramdisk.h"
#include "rd_driver/rd_driver.h"

namespace {

TEST(TakenName, AnotherTaskCannotUnregisterTheDriversNameNorRegisterItsOwnPortUnderIt) {
    support::KernelDir kernel;
    kernel.start();
    e2e::Driver driver(kernel, {});
    e2e::RawClient thief(kernel);
    // A port with room for the driver's requests, as a driver's own.
    const std::string own_port =
        thief.task().call("get_port 4096 " + std::to_string(sizeof(rd::device_request)));
    EXPECT_EQ(thief.task().call("unregist driver.ramdisk"),
              std::to_string(host_kernel::PM_NOT_OWNER));
    EXPECT_EQ(thief.task().call("regist driver.ramdisk " + own_port),
              std::to_string(host_kernel::PM_NAME_TAKEN));
    EXPECT_EQ(thief.find_driver(), driver.announced_port());

    const std::string data = e2e::pattern(4096, 29);
    support::Result write = e2e::rdclient(kernel, {"write", "0"}, data);
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(e2e::rdclient(kernel, {"read", "0", "4096"}).out, data);
    // Nothing of the client's reached the other task's port.
    EXPECT_EQ(
        thief.task().call("prcv " + own_port + " " + std::to_string(sizeof(rd::device_request))),
        support::code(kernlib::E_TMOUT) + " -1 -");
}

}  // namespace
