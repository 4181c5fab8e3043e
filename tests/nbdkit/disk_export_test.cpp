// The plugin's export against the fake driver: NBD requests of any offset and length as
// device requests of at most 1024 bytes, the failures that end one request, and a driver
// that has gone failing every later one without a kernel call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kernel.h"
#include "fake_ramdisk.h"
#include "tools/nbdkit_ramdisk/disk_export.h"

namespace {

using fakes::FakeKernel;
using kernlib::W;
using nbd_ramdisk::DiskExport;
using rdtest::FakeRamdisk;
using rdtest::Request;

// Runs a DiskExport against an in-memory driver and checks the bytes on the disk, the device
// requests that carried them and the exact error text. Rig builds the whole chain, starts and
// opens the export, and on the way out stops it and checks that no port is left. Failures are
// injected through the fake disk's find_result, send_result and edit_reply, the last of which can
// change a reply or withhold it by returning false. Each case builds its own Rig, so request
// counts and a driver marked as gone do not leak from one case to the next.
struct Rig {
    explicit Rig(std::string contents) : disk(kernel, std::move(contents)) {
        std::string error;
        EXPECT_TRUE(exported.start(&error)) << error;
        std::int64_t size = 0;
        EXPECT_TRUE(exported.open(&size, &error)) << error;
        EXPECT_EQ(size, static_cast<std::int64_t>(disk.disk.size()));
    }
    ~Rig() {
        exported.stop();
        EXPECT_TRUE(disk.live_ports().empty());
    }

    // Declaration order matters: disk is constructed from kernel, and destruction runs in reverse,
    // so exported goes first while the driver and kernel it talked to still exist.
    FakeKernel kernel;
    FakeRamdisk disk;
    DiskExport exported;
};

TEST(DiskExport, ReadsAndWritesOfAnyOffsetAndLengthGoInRequestsOfAtMost1024) {
    struct Case {
        std::uint64_t offset;
        std::uint32_t count;
        // The expected device requests, in order, as offset and length pairs.
        std::vector<std::pair<W, W>> blocks;
    };
    const W size = 40960;
    // Blocks are counted from the request's own offset, not aligned to multiples of 1024. For
    // offset 7 and 3000 bytes they start at 7, 1031 and 2055, and the last carries 3000 - 2048 =
    // 952. A request of no bytes succeeds without sending anything.
    const Case cases[] = {
        {0, 1, {{0, 1}}},
        {1023, 2, {{1023, 2}}},
        {7, 3000, {{7, 1024}, {1031, 1024}, {2055, 952}}},
        {size - 5, 5, {{size - 5, 5}}},  // up to the end exactly
        {100, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.count) + " bytes at " + std::to_string(k.offset));
        for (bool writing : {false, true}) {
            Rig rig(rdtest::pattern(static_cast<size_t>(size), 3));
            std::string expected = rig.disk.disk;
            std::string error;
            // The filler makes a read that succeeds without storing its bytes show up in the
            // comparison.
            std::string buf(k.count, '\x7f');
            const std::string data = rdtest::pattern(k.count, 8);
            if (writing) {
                ASSERT_TRUE(rig.exported.write(data.data(), k.count, k.offset, &error)) << error;
                expected.replace(k.offset, k.count, data);
                EXPECT_TRUE(rdtest::same_bytes(rig.disk.disk, expected));
            } else {
                ASSERT_TRUE(rig.exported.read(buf.data(), k.count, k.offset, &error)) << error;
                EXPECT_TRUE(rdtest::same_bytes(buf, expected.substr(k.offset, k.count)));
            }
            EXPECT_EQ(rig.disk.requested(writing ? rd::RD_WRITE : rd::RD_READ), k.blocks);
        }
    }
}

TEST(DiskExport, NoRequestReachesPastTheLargestOffsetADeviceRequestCarries) {
    struct Case {
        std::uint64_t offset;
        std::uint32_t count;
    };
    // Cut to 32 bits, the first would reach offset 5 of the disk.
    const Case cases[] = {
        {(std::uint64_t{1} << 32) + 5, 10}, {0x7FFFFFFF, 1}, {0x7FFFFFF0, 0xFFFFFFFF}};
    // Each case ends past 0x7FFFFFFF. The second ends at 0x80000000, just one too far. In the
    // third the sum is 0x17FFFFFEF, which 32-bit arithmetic would wrap to 0x7FFFFFEF and let
    // through.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.offset);
        Rig rig(rdtest::pattern(100, 1));
        // Taken after the Rig has opened the export, so the open's own request is not counted
        // against the refused ones.
        size_t before = rig.disk.requests().size();
        std::string error;
        EXPECT_FALSE(rig.exported.zero(k.count, k.offset, &error));
        EXPECT_EQ(error, "offset " + std::to_string(k.offset) + " and length " +
                             std::to_string(k.count) +
                             " reach past what a device request can carry");
        // Zeroing needs no buffer and is tried with every length. Read and write are tried only
        // with the small counts, since the last case would need a buffer of nearly 4 GiB.
        std::string buf(k.count <= 10 ? k.count : 0, '\0');
        if (k.count <= 10) {
            EXPECT_FALSE(rig.exported.read(buf.data(), k.count, k.offset, &error));
            EXPECT_FALSE(rig.exported.write(buf.data(), k.count, k.offset, &error));
        }
        EXPECT_EQ(rig.disk.requests().size(), before);
    }
}

TEST(DiskExport, ZeroWritesZeros) {
    // A disk full of 'z' shows both zeros that were not written and zeros that spilled over. The
    // range 1001 to 3500 goes out as 1024 + 1024 + 452 bytes.
    Rig rig(std::string(5000, 'z'));
    std::string error;
    ASSERT_TRUE(rig.exported.zero(2500, 1001, &error)) << error;
    std::string expected(5000, 'z');
    expected.replace(1001, 2500, std::string(2500, '\0'));
    EXPECT_TRUE(rdtest::same_bytes(rig.disk.disk, expected));
    EXPECT_EQ(rig.disk.requested(rd::RD_WRITE),
              (std::vector<std::pair<W, W>>{{1001, 1024}, {2025, 1024}, {3049, 452}}));
}

TEST(DiskExport, AFailedReplyFailsItsRequestAndTheNextStillWorks) {
    struct Case {
        const char* name;
        // Gets the driver's reply and the value n that goes with it; setting n to 30 is what the
        // "short" case's message reports.
        std::function<void(rd::device_reply&, W&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"cut", [](rd::device_reply& r, W&) { r.read.done_length = 100; },
         "driver.ramdisk did 100 of 1024 bytes at offset 1024: the disk ends before the size it "
         "gave"},
        {"short", [](rd::device_reply&, W& n) { n = 30; },
         "malformed reply from driver.ramdisk (30)"},
        {"refused", [](rd::device_reply& r, W&) { r.read.error = -5; },
         "driver.ramdisk refused the request (error -5)"},
        {"negative", [](rd::device_reply& r, W&) { r.read.done_length = -3; },
         "malformed reply from driver.ramdisk (-3)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig(rdtest::pattern(32768, 1));
        // The second block of each read; a whole window's requests are in flight behind it.
        rig.disk.edit_reply = [&k](size_t, const Request& r, rd::device_reply& reply, W& n) {
            if (r.command == rd::RD_READ && r.offset == 1024) {
                k.change(reply, n);
            }
            return true;
        };
        std::string buf(16384, '\0');
        std::string error;
        // The second round meets the same edited reply. It would fail with another message if
        // replies left over from the first round were taken for its own.
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(rig.exported.read(buf.data(), 16384, 0, &error));
            EXPECT_EQ(error, k.message);
            // The replies to what was in flight behind it were taken: one receive for
            // every request sent, the open's included.
            EXPECT_EQ(rig.kernel.calls_of(kernlib::fn::trcv_mbf).size(),
                      rig.disk.requests().size());
        }
        // The hook is still installed, but this read covers offsets 2048 to 6143 and so never asks
        // for the block at 1024.
        ASSERT_TRUE(rig.exported.read(buf.data(), 4096, 2048, &error)) << error;
        EXPECT_TRUE(rdtest::same_bytes(buf.substr(0, 4096), rig.disk.disk.substr(2048, 4096)));
    }
}

// A driver that is there but answers with the wrong handle: a malformed reply that names
// both handles; the driver has not gone, and the next request works.
TEST(DiskExport, AReplyWithAnotherHandleIsMalformedAndTheNextRequestWorks) {
    struct Case {
        const char* name;
        std::function<void(size_t index, rd::device_reply&)> change;
        std::string message;
    };
    // The open is request 0 with handle 1; the first read's blocks are handles 2 to 17.
    const Case cases[] = {
        {"out of order: the third block's reply before the second's",
         [](size_t i, rd::device_reply& r) {
             // A request's handle is its index plus one, so indexes 2 and 3 carry handles 3 and 4.
             // Swapping them makes 4 arrive where 3 is due.
             if (i == 2 || i == 3) {
                 r.read.handle = i == 2 ? 4 : 3;
             }
         },
         "malformed reply from driver.ramdisk (handle 4 where 3 was expected)"},
        {"a handle never sent",
         [](size_t i, rd::device_reply& r) {
             // Index 2 has handle 3, so the reply carries 103.
             if (i == 2) {
                 r.read.handle += 100;
             }
         },
         "malformed reply from driver.ramdisk (handle 103 where 3 was expected)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig(rdtest::pattern(32768, 1));
        rig.disk.edit_reply = [&k](size_t i, const Request&, rd::device_reply& reply, W&) {
            k.change(i, reply);
            return true;
        };
        std::string buf(16384, '\0');
        std::string error;
        EXPECT_FALSE(rig.exported.read(buf.data(), 16384, 0, &error));
        EXPECT_EQ(error, k.message);
        // The open and the first read used indexes 0 to 16, so these requests start at 17 and the
        // hook leaves them alone.
        ASSERT_TRUE(rig.exported.read(buf.data(), 4096, 2048, &error)) << error;
        EXPECT_TRUE(rdtest::same_bytes(buf.substr(0, 4096), rig.disk.disk.substr(2048, 4096)));
        EXPECT_TRUE(rig.exported.flush(&error)) << error;
    }
}

TEST(DiskExport, ADriverThatHasGoneFailsEveryLaterRequestWithoutAKernelCall) {
    Rig rig(rdtest::pattern(8192, 1));
    // The driver takes the write's second block and goes: its name goes with it.
    rig.disk.edit_reply = [&rig](size_t index, const Request&, rd::device_reply&, W&) {
        // Index 0 is the open, and the 3000-byte write sends its blocks as indexes 1 to 3. The
        // second block gets no reply, and from then on looking up the driver's name fails too.
        if (index == 2) {
            rig.disk.find_result = 1;
        }
        return index < 2;
    };
    // Only sends after index 2 fail, so the second block is accepted before the driver goes. That
    // is why the error cannot say whether it was carried out.
    rig.disk.send_result = [](size_t index) { return index > 2 ? kernlib::E_DLT : kernlib::E_OK; };
    const std::string data = rdtest::pattern(3000, 2);
    std::string error;
    EXPECT_FALSE(rig.exported.write(data.data(), 3000, 0, &error));
    EXPECT_EQ(error,
              "driver.ramdisk ended before it answered; whether it carried out the last request "
              "is not known");
    // The count is taken once the loss has been noticed. Its equality at the end shows that read,
    // flush and even a new open fail from the remembered reason alone.
    size_t calls = rig.kernel.calls().size();
    std::string buf(10, '\0');
    const std::string gone =
        "driver.ramdisk has gone (driver.ramdisk ended before it answered; whether it carried "
        "out the last request is not known); start the driver and nbdkit again";
    EXPECT_FALSE(rig.exported.read(buf.data(), 10, 0, &error));
    EXPECT_EQ(error, gone);
    EXPECT_FALSE(rig.exported.flush(&error));
    EXPECT_EQ(error, gone);
    std::int64_t size = 0;
    EXPECT_FALSE(rig.exported.open(&size, &error));
    EXPECT_EQ(rig.kernel.calls().size(), calls);
}

TEST(DiskExport, NoDriverFailsTheStartWithTheReasonAndHoldsNoPort) {
    // Rig cannot be used here, because its constructor expects the start to succeed.
    FakeKernel kernel;
    FakeRamdisk disk(kernel, "");
    disk.find_result = 1;
    DiskExport exported;
    std::string error;
    EXPECT_FALSE(exported.start(&error));
    EXPECT_EQ(error,
              "cannot find driver.ramdisk: the port manager gives no port for it (result 1); "
              "start the driver, or wait for it: host_kernel wait driver.ramdisk");
    EXPECT_TRUE(disk.live_ports().empty());
    // A failed start is not the same state as a driver that has gone: open reports that there is
    // no connection.
    std::int64_t size = 0;
    EXPECT_FALSE(exported.open(&size, &error));
    EXPECT_EQ(error, "not connected to driver.ramdisk");
}

}  // namespace
