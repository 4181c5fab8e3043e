// More connections than the kernel has slots, none of which ever says who it is, made
// while a driver serves: the driver and its clients go on, a new client and the control
// requests (status, stop) find room at once, and the silent ones are closed soon.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "host_kernel/protocol.h"
#include "host_kernel/transport.h"
#include "ramdisk.h"
#include "watch.h"

namespace {

namespace hk = host_kernel;

TEST(SilentConnections, FillingEverySlotKeepsOutNeitherClientsNorControl) {
    support::KernelDir kernel;
    kernel.start();
    e2e::Driver driver(kernel, {});
    std::vector<int> silent;
    for (int i = 0; i < hk::MAX_TASKS + hk::MAX_CONTROL_CONNECTIONS + 16; ++i) {
        int fd = hk::connect_socket(kernel.paths().socket);
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    support::Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, "2097152\n");
    support::Launch status;
    status.argv = {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir, "status"};
    support::Result listing = support::run(status);
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("\"driver.ramdisk\""), std::string::npos) << listing.out;
    // Each is closed by the kernel: its end of file comes.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    int ended = 0;
    for (int fd : silent) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLIN, 0};
        char byte = 0;
        if (poll(&p, 1, std::max(0, static_cast<int>(left.count()))) == 1 &&
            recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
            ++ended;
        }
        close(fd);
    }
    EXPECT_EQ(ended, static_cast<int>(silent.size()));
    support::Launch stop = status;
    stop.argv.back() = "stop";
    EXPECT_EQ(support::run(stop).status, 0);
    EXPECT_EQ(driver.process().wait(), hk::EXIT_KERNEL_LOST);
    EXPECT_EQ(kernel.kernel_processes(), 0);
}

}  // namespace
