// The kernel's trace of the real driver and client: the driver's console as lines, and
// rdclient's requests and the driver's replies in the words of the device protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ramdisk.h"

namespace {

TEST(TraceOfTheRamDisk, ShowsConsoleLinesAndDecodedRequestsAndReplies) {
    support::KernelDir kernel;
    kernel.start(/*trace=*/true);
    e2e::Driver driver(kernel, {});
    support::Result read = e2e::rdclient(kernel, {"read", "2097150", "5"});
    EXPECT_EQ(read.status, 1);  // cut at the end
    support::Result written = e2e::rdclient(kernel, {"write", "7"}, "abc");
    EXPECT_EQ(written.status, 0) << written.err;
    std::string log = support::read_file(kernel.paths().log);
    const std::string port = std::to_string(driver.announced_port());
    for (const std::string& part : std::vector<std::string>{
             ": console \"ram disk driver start (size = 2048 KB)\"\n",
             ": console \"  receive port is " + port + "\"\n",
             ": device request to driver.ramdisk: open, handle 1, reply to mbf ",
             ": device reply to mbf ",
             ": open, handle 1, disk size 2097152, error 0\n",
             ": device request to driver.ramdisk: read, handle 2, offset 2097150, length 5, "
             "reply to mbf ",
             ": read, handle 2, error 0, done 2\n",
             ": device request to driver.ramdisk: write, handle 2, offset 7, length 3, 3 bytes "
             "of data, reply to mbf ",
             ": write, handle 2, error 0, done 3\n",
             ": close, handle 3, error 0\n",
         }) {
        EXPECT_NE(log.find(part), std::string::npos) << part << "\nnot in:\n" << log;
    }
    EXPECT_EQ(log.find("dbg_puts("), std::string::npos) << "a console byte traced as a call";
}

}  // namespace
