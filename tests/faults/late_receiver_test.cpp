// Clients that receive late, or not while they live: a reply port with no room of its own
// takes a reply only while its task receives. The driver keeps such a reply and delivers
// it whenever the client receives, and meanwhile serves every other client; native and
// with the driver under i386run.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ramdisk.h"
#include "rd_driver/rd_driver.h"
#include "support/i386_files.h"
#include "watch.h"

namespace {

using e2e::Request;

// rd_driver, native or in the emulator, once it has announced itself.
class AnyDriver {
  public:
    AnyDriver(const support::KernelDir& kernel, const std::vector<std::string>& argv)
        : process_([&] {
              support::Launch launch;
              launch.argv = argv;
              launch.env = kernel.env();
              return launch;
          }()) {
        port_ = std::stoi(process_.wait_for_err_line("  receive port is "));
    }
    rd::ID port() const { return port_; }
    const std::string& console() { return process_.err(); }

  private:
    support::Process process_;
    rd::ID port_ = 0;
};

std::vector<std::string> native_driver() { return {RD_DRIVER_PROGRAM}; }

// A task whose reply port holds nothing: a reply passes only while it receives.
class ZeroRoomClient {
  public:
    explicit ZeroRoomClient(const support::KernelDir& kernel) : task_(kernel) {
        if (!task_.greeting().starts_with("task ")) {
            throw support::Failure("no task: " + task_.greeting());
        }
        port_ = std::stoi(task_.call("get_port 0 1060"));
        if (port_ <= 0) {
            throw support::Failure("no port");
        }
    }

    std::string send(rd::ID driver, const Request& r) {
        rd::device_request request = {};
        request.reply_port = port_;
        request.command = r.command;
        request.body.handle = r.handle;
        request.body.offset = r.offset;
        request.body.length = r.length;
        r.data.copy(request.body.data, r.data.size());
        std::string bytes(reinterpret_cast<const char*>(&request), 28 + r.data.size());
        return task_.call("snd " + std::to_string(driver) + " " + std::to_string(bytes.size()) +
                          " " + support::hex(bytes));
    }

    // The reply, bounded: trcv_mbf's "result size hex".
    rd::device_reply receive(int timeout_ms) {
        std::string line =
            task_.call("trcv " + std::to_string(port_) + " 1060 " + std::to_string(timeout_ms));
        rd::device_reply reply = {};
        if (!line.starts_with("0 1060 ")) {
            ADD_FAILURE() << "no reply: " << line.substr(0, 40);
            return reply;
        }
        std::string hex = line.substr(7);
        auto* bytes = reinterpret_cast<unsigned char*>(&reply);
        for (std::size_t i = 0; i + 1 < hex.size() && i / 2 < sizeof reply; i += 2) {
            bytes[i / 2] = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return reply;
    }

    rd::ID port() const { return port_; }

  private:
    support::TaskProcess task_;
    rd::ID port_ = 0;
};

// A write whose client receives 3 s later: carried out, and acknowledged in full.
void expect_late_write_acknowledged(const std::vector<std::string>& driver_argv) {
    support::KernelDir kernel;
    kernel.start();
    AnyDriver driver(kernel, driver_argv);
    ZeroRoomClient late(kernel);
    const std::string data = e2e::pattern(1000, 29);
    ASSERT_EQ(late.send(driver.port(), Request(rd::RD_WRITE, 41, 5000, 1000, data)), "0");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rd::device_reply reply = late.receive(support::TIMEOUT_MS);
    EXPECT_EQ(reply.write.handle, 41);
    EXPECT_EQ(reply.write.error, 0);
    EXPECT_EQ(reply.write.done_length, 1000);
    support::Result read = e2e::rdclient(kernel, {"read", "5000", "1000"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, data);
    EXPECT_EQ(faults::lines_with(driver.console(), "rd: "), 0) << driver.console();
}

TEST(LateReceiver, GetsItsWriteAcknowledgedHoweverLateItReceives) {
    expect_late_write_acknowledged(native_driver());
}

#ifdef I386RUN_PROGRAM
TEST(LateReceiver, GetsItsWriteAcknowledgedFromTheEmulatedDriver) {
    const std::string program = i386_files::path("rd_driver/rd_driver");
    REQUIRE_I386_FILE(program);
    expect_late_write_acknowledged({I386RUN_PROGRAM, program});
}
#endif

// Four clients with a read outstanding that do not receive while rdclient is served;
// afterwards each gets its own reply.
TEST(LateReceiver, StalledClientsHoldNoOtherClientAndLoseNothing) {
    support::KernelDir kernel;
    kernel.start();
    AnyDriver driver(kernel, native_driver());
    std::vector<std::unique_ptr<ZeroRoomClient>> stallers;
    for (rd::W i = 0; i < 4; ++i) {
        stallers.push_back(std::make_unique<ZeroRoomClient>(kernel));
        ASSERT_EQ(stallers.back()->send(driver.port(), Request(rd::RD_READ, 100 + i, i, 8)), "0");
    }
    support::Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, "2097152\n");
    support::Result read = e2e::rdclient(kernel, {"read", "0", "8"});
    EXPECT_EQ(read.status, 0) << read.err;
    ASSERT_EQ(read.out.size(), 8u);
    for (rd::W i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        rd::device_reply reply =
            stallers[static_cast<std::size_t>(i)]->receive(support::TIMEOUT_MS);
        EXPECT_EQ(reply.read.handle, 100 + i);
        EXPECT_EQ(reply.read.done_length, 8);
        EXPECT_EQ(std::string(reply.read.data, 8 - static_cast<std::size_t>(i)),
                  read.out.substr(static_cast<std::size_t>(i)));
    }
    EXPECT_EQ(faults::lines_with(driver.console(), "rd: "), 0) << driver.console();
}

}  // namespace
