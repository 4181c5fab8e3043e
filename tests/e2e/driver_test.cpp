// rd_driver on a private host kernel, through rdclient and through requests built by
// hand: start-up, registration, the disk's size, its edges, unknown commands, short
// writes; and the client when no driver runs.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "host_lowlib.h"
#include "ramdisk.h"

namespace {

using e2e::Driver;
using e2e::RawClient;
using e2e::Reply;
using e2e::Request;
using e2e::W;
using support::Result;

using kernlib::E_TMOUT;  // the host kernel's answer to a receive that timed out

struct Disk {
    const char* name;
    std::vector<std::string> args;
    W kilobytes;
};

void PrintTo(const Disk& disk, std::ostream* os) { *os << disk.name; }

const Disk disks[] = {
    {"NoArgument", {}, 2048},
    {"Argument1024", {"1024"}, 1024},
    {"Argument524288", {"524288"}, 524288},  // 512 MiB: the data area holds large disks
};

class RamDisk : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& args) {
        kernel.start();
        driver = std::make_unique<Driver>(kernel, args);
        client = std::make_unique<RawClient>(kernel);
        port = client->find_driver();
        ASSERT_GT(port, 0) << "driver.ramdisk is not registered";
    }

    // Sends one request and takes its reply.
    Reply exchange(const Request& request) {
        EXPECT_EQ(client->send(port, request), 0);
        Reply r = client->receive();
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.size, rd::RD_REPLY_SIZE);
        EXPECT_EQ(r.reply.status.handle, request.handle);
        return r;
    }

    std::string read_raw(W offset, W length, W* done) {
        Reply r = exchange({rd::RD_READ, 7, offset, length});
        *done = r.reply.read.done_length;
        return std::string(r.reply.read.data, sizeof r.reply.read.data);
    }

    Result rdclient(const std::vector<std::string>& args, const std::string& input = "") {
        return e2e::rdclient(kernel, args, input);
    }

    // Members go in reverse: the clients, the driver, then the kernel.
    support::KernelDir kernel;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<RawClient> client;
    W port = 0;
};

class EachDisk : public RamDisk, public ::testing::WithParamInterface<Disk> {
  protected:
    void SetUp() override {
        // The data area runs from 0x10000000 to DATA_AREA_END, which a sanitized build
        // puts lower than a disk of 512 MiB needs.
        if (static_cast<unsigned>(disk_size()) > host_lowlib::DATA_AREA_END - 0x10000000u) {
            GTEST_SKIP() << "the data area of a sanitized build is smaller (host_lowlib.h)";
        }
        start(GetParam().args);
    }
    W disk_size() const { return GetParam().kilobytes * 1024; }
};

TEST_P(EachDisk, AnnouncesItselfAndRegistersItsPort) {
    EXPECT_EQ(driver->console(),
              "ram disk driver start (size = " + std::to_string(GetParam().kilobytes) + " KB)\n" +
                  "  receive port is " + std::to_string(port) + "\n");
    EXPECT_EQ(driver->announced_port(), port);
}

TEST_P(EachDisk, OpenAnswersTheSizeInBytes) {
    Result size = rdclient({"size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, std::to_string(disk_size()) + "\n");
    EXPECT_EQ(size.err, "");

    Reply open = exchange({rd::RD_OPEN, 41});
    EXPECT_EQ(open.reply.open.disk_size, disk_size());
    EXPECT_EQ(open.reply.open.error, 0);
    EXPECT_EQ(open.reply.open.error_detail, 0);
}

TEST_P(EachDisk, WritesAtTheEdgesReadBackAsWritten) {
    support::TempDir files;
    const W end = disk_size();
    struct Piece {
        W offset;
        W length;
    };
    // The first bytes across a block boundary, and the last ones up to the very end.
    const Piece pieces[] = {{0, 1500}, {end - 1324, 1324}};
    unsigned seed = 1;
    std::string last_piece;
    for (const Piece& p : pieces) {
        std::string bytes = e2e::pattern(static_cast<std::size_t>(p.length), seed++);
        last_piece = bytes;
        std::string file = files.write_file("piece", bytes);
        Result write = rdclient({"write", std::to_string(p.offset), file});
        EXPECT_EQ(write.status, 0) << write.err;
        Result read = rdclient({"read", std::to_string(p.offset), std::to_string(p.length)});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_TRUE(read.out == bytes) << "at offset " << p.offset;
    }

    // A write across the end stores what fits and says where the disk ends.
    std::string across = e2e::pattern(300, seed++);
    Result cut = rdclient({"write", std::to_string(end - 100)}, across);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut at the end of the disk (offset " + std::to_string(end) + ")"),
              std::string::npos)
        << cut.err;
    Result tail = rdclient({"read", std::to_string(end - 100), "100"});
    EXPECT_EQ(tail.status, 0) << tail.err;
    EXPECT_TRUE(tail.out == across.substr(0, 100));

    // A read across the end gives the bytes up to it.
    Result past = rdclient({"read", std::to_string(end - 10), "20"});
    EXPECT_EQ(past.status, 1);
    EXPECT_TRUE(past.out == across.substr(90, 10));

    // The same edges as the driver answers them.
    W done = 0;
    std::string data = read_raw(end - 152, 500, &done);
    EXPECT_EQ(done, 152);
    std::string last_152 = last_piece.substr(last_piece.size() - 152, 52) + across.substr(0, 100);
    EXPECT_TRUE(data.substr(0, 152) == last_152);
    EXPECT_EQ(data.substr(152), std::string(872, '\0'));
    read_raw(end, 10, &done);
    EXPECT_EQ(done, 0);
    read_raw(end + 10, 10, &done);
    EXPECT_EQ(done, -10);
}

INSTANTIATE_TEST_SUITE_P(Driver, EachDisk, ::testing::ValuesIn(disks),
                         [](const auto& p) { return std::string(p.param.name); });

class DefaultDisk : public RamDisk {
  protected:
    void SetUp() override { start({}); }
};

TEST_F(DefaultDisk, AnUnknownCommandGetsNoReplyAndTheNextRequestIsServed) {
    std::string stored = e2e::pattern(16, 5);
    exchange({rd::RD_WRITE, 1, 64, 16, stored});
    for (W command : {5, -1}) {
        SCOPED_TRACE("command " + std::to_string(command));
        EXPECT_EQ(client->send(port, {command, 2, 64, 16}), 0);
        EXPECT_EQ(client->receive(200).result, E_TMOUT);
        W done = 0;
        std::string data = read_raw(64, 16, &done);
        EXPECT_EQ(done, 16);
        EXPECT_TRUE(data.substr(0, 16) == stored);
        EXPECT_EQ(client->receive(0).result, E_TMOUT) << "a second reply came";
    }
}

TEST_F(DefaultDisk, AShortWriteStoresOnlyTheBytesThatArrived) {
    std::string before = e2e::pattern(100, 6);
    exchange({rd::RD_WRITE, 1, 4096, 100, before});
    std::string after = e2e::pattern(100, 7);
    // The request asks for 100 bytes but its message carries 40 of them.
    Reply r = exchange({rd::RD_WRITE, 2, 4096, 100, after, 28 + 40});
    EXPECT_EQ(r.reply.write.done_length, 40);
    W done = 0;
    std::string data = read_raw(4096, 100, &done);
    EXPECT_EQ(done, 100);
    EXPECT_TRUE(data.substr(0, 100) == after.substr(0, 40) + before.substr(40));
}

TEST(NoDriver, TheClientSaysSoAndFails) {
    support::KernelDir kernel;
    kernel.start();
    Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 1);
    EXPECT_EQ(size.out, "");
    EXPECT_NE(size.err.find("rdclient: cannot find driver.ramdisk"), std::string::npos) << size.err;
}

}  // namespace
