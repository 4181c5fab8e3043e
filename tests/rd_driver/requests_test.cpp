/*
 * Drives a disk driver's request handling in the test process, against a fake kernel and a host
 * buffer, and compares whole replies and disk contents with the expected bytes. A typical test
 * builds a Disk, which points the driver's globals at its buffer, scripts psnd_mbf on a
 * FakeKernel, lays out a request and passes it to doit. The recorded send is then checked. Because
 * ramdisk and rd_size are process-wide, the Disk must stay alive while requests are handled. One
 * table of ranges serves the length calculation, reads and writes, holding all three to the same
 * bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "rd_driver/disk_range.h"
#include "rd_driver/kept_replies.h"
#include "rd_driver/rd_driver.h"

namespace {

using fakes::FakeKernel;
using kernlib::E_NOEXS;
using kernlib::E_OK;
using kernlib::ID;
using kernlib::W;
namespace fn = kernlib::fn;
using namespace rd;

constexpr ID REPLY_PORT = 123;
constexpr W DISK_SIZE = 4096;
constexpr size_t GUARD = 256;
constexpr char GUARD_BYTE = '\x5A';
constexpr char STALE_BYTE = '\xEE';  // left in the receive buffer by earlier requests

W addr(const void* p) { return static_cast<W>(reinterpret_cast<uintptr_t>(p)); }

// Disk contents that differ at offsets 1, 256 and 65536 apart, so a copy from the wrong
// place shows.
char pattern(W i) { return static_cast<char>((static_cast<uint32_t>(i) * 2654435761u) >> 24); }

std::string pattern_bytes(W offset, W count) {
    std::string bytes;
    for (W i = 0; i < count; ++i) {
        bytes += pattern(offset + i);
    }
    return bytes;
}

// Bytes that no disk offset holds at the same place.
std::string data_bytes(W count) {
    std::string bytes;
    for (W i = 0; i < count; ++i) {
        bytes += static_cast<char>(~pattern(i) ^ (i * 3));
    }
    return bytes;
}

// The driver's disk in a host buffer with guard bytes on both sides.
class Disk {
  public:
    // The whole buffer is filled with guard bytes and the pattern laid between them, so disk
    // offset i sits at bytes_[GUARD + i]. A size of 0 leaves the two guards side by side.
    explicit Disk(W size) : bytes_(GUARD + static_cast<size_t>(size) + GUARD, GUARD_BYTE) {
        for (W i = 0; i < size; ++i) {
            bytes_[GUARD + static_cast<size_t>(i)] = pattern(i);
        }
        saved_ramdisk_ = ramdisk;
        saved_size_ = rd_size;
        init_replies();
        ramdisk = addr(bytes_.data() + GUARD);
        rd_size = size;
    }
    ~Disk() {
        init_replies();  // a reply kept for want of room goes with the test
        ramdisk = saved_ramdisk_;
        rd_size = saved_size_;
    }
    // A copy would restore the globals a second time, while ramdisk went on pointing into the
    // first object's buffer.
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    std::string contents() const {
        return std::string(bytes_.begin() + GUARD, bytes_.end() - GUARD);
    }
    bool guards_intact() const {
        auto is_guard = [](char c) { return c == GUARD_BYTE; };
        return std::all_of(bytes_.begin(), bytes_.begin() + GUARD, is_guard) &&
               std::all_of(bytes_.end() - GUARD, bytes_.end(), is_guard);
    }

  private:
    // Must not be resized while the object lives: ramdisk holds the address of a byte inside it.
    std::vector<char> bytes_;
    W saved_ramdisk_;
    W saved_size_;
};

void put_word(char* at, W value) { std::memcpy(at, &value, sizeof(value)); }

// The service loop's receive buffer: one request at its start, the bytes after it left
// over from earlier requests.
struct Received {
    alignas(W) char bytes[RD_REPLY_SIZE];
    W size;

    device_request* request() { return reinterpret_cast<device_request*>(bytes); }
};

// Places the fields by byte offset, not through device_request, so a field that moves in the
// struct makes tests fail. The size is 28 plus the data, so ten data bytes give 38. More than
// RD_REPLY_SIZE - 28 data bytes would overrun the buffer.
Received request(W command, W handle, W offset = 0, W length = 0, const std::string& data = {}) {
    Received r;
    std::memset(r.bytes, STALE_BYTE, sizeof(r.bytes));
    put_word(r.bytes + 0, REPLY_PORT);
    put_word(r.bytes + 4, command);
    put_word(r.bytes + 8, 0x11111111);  // the two words the driver does not look at
    put_word(r.bytes + 12, -1);
    put_word(r.bytes + 16, handle);
    put_word(r.bytes + 20, offset);
    put_word(r.bytes + 24, length);
    std::memcpy(r.bytes + 28, data.data(), data.size());
    r.size = static_cast<W>(28 + data.size());
    return r;
}

// Leaves non-zero bytes where the driver's reply buffer will lie, so that a byte the
// driver forgets to clear shows.
[[gnu::noinline]] void dirty_stack() {
    // Volatile keeps the stores although nothing reads them. The function is not inlined, so its
    // frame is given up on return and doit's own frames come to lie over it.
    volatile char junk[4 * RD_REPLY_SIZE];
    for (size_t i = 0; i < sizeof(junk); ++i) {
        junk[i] = STALE_BYTE;
    }
}

void send(Received& r) {
    dirty_stack();
    doit(r.request(), r.size);
}

// A reply of RD_REPLY_SIZE zero bytes with the named fields set.
struct Reply {
    std::string bytes = std::string(static_cast<size_t>(RD_REPLY_SIZE), '\0');

    Reply& word(size_t offset, W value) {
        bytes.replace(offset, sizeof(value), reinterpret_cast<const char*>(&value), sizeof(value));
        return *this;
    }
    // Data begins at offset 36, behind the read's count. More than RD_REPLY_SIZE - 36 bytes would
    // lengthen the string, and same_bytes would then report the sizes.
    Reply& data(const std::string& d) {
        bytes.replace(36, d.size(), d);
        return *this;
    }
};

// Names the first differing offset instead of printing two whole replies. The casts make a
// leftover STALE_BYTE print as 238 even where char is signed.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure()
               << actual.size() << " bytes where " << expected.size() << " were expected";
    }
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            return testing::AssertionFailure()
                   << "first difference at offset " << i << ": "
                   << static_cast<int>(static_cast<unsigned char>(actual[i])) << " where "
                   << static_cast<int>(static_cast<unsigned char>(expected[i])) << " was expected";
        }
    }
    return testing::AssertionSuccess();
}

// The one reply sent to REPLY_PORT, checked whole against `expected`.
void expect_one_reply(const FakeKernel& kernel, const Reply& expected) {
    // Calls of every kind are counted, so a console note beside the reply fails too. An ASSERT
    // here leaves only this helper; the calling test goes on to its own checks.
    ASSERT_EQ(kernel.calls().size(), 1u);
    const fakes::KernelCall& call = kernel.calls()[0];
    ASSERT_EQ(call.number, fn::psnd_mbf);
    EXPECT_EQ(call.words[0], REPLY_PORT);
    EXPECT_EQ(call.words[1], RD_REPLY_SIZE);
    EXPECT_NE(call.words[2], 0);
    EXPECT_TRUE(same_bytes(call.bytes, expected.bytes));
}

// A read's count stands at offset 32 and a write's at 28, so a non-zero count put in the other
// command's field shows as a difference.
Reply read_reply(W handle, W done, const std::string& data) {
    return Reply().word(16, handle).word(32, done).data(data);
}
Reply write_reply(W handle, W done) { return Reply().word(16, handle).word(28, done); }

// Reads and writes at the edges of a disk of DISK_SIZE bytes and beyond every bound.
struct RangeCase {
    const char* name;
    W offset;
    W length;
    // What transfer_length must give: 0 for a negative offset, otherwise the smallest of the
    // length, the disk size less the offset, and RD_DATA_MAX. It is negative when the length is,
    // or when the offset lies beyond the end.
    W done;
};

// The first row starts at 3944, so 4096 - 3944 = 152 of its 500 bytes fit. Ten past the end gives
// 4096 - 4106 = -10, not 0. The sum 0x7FFFFF00 + 0x200 does not fit a W, so a check that adds
// before comparing could see a negative end and let the request through; the size less the offset
// stays in range.
const RangeCase range_cases[] = {
    {"passes the end", DISK_SIZE - 152, 500, 152},
    {"ends exactly at the end", DISK_SIZE - 10, 10, 10},
    {"ends one byte before the end", DISK_SIZE - 11, 10, 10},
    {"the last byte", DISK_SIZE - 1, 1, 1},
    {"one byte past the end", DISK_SIZE - 1, 2, 1},
    {"at the end", DISK_SIZE, 10, 0},
    {"at the end, length 0", DISK_SIZE, 0, 0},
    {"one past the end", DISK_SIZE + 1, 10, -1},
    {"ten past the end", DISK_SIZE + 10, 10, -10},
    {"length 0", 0, 0, 0},
    {"negative length", 0, -5, -5},
    {"negative length inside", 100, -5, -5},
    {"most negative length", 0, INT_MIN, INT_MIN},
    {"one data area", 0, RD_DATA_MAX, RD_DATA_MAX},
    {"one data area ending at the end", DISK_SIZE - RD_DATA_MAX, RD_DATA_MAX, RD_DATA_MAX},
    {"more than a data area", 0, RD_DATA_MAX + 1, RD_DATA_MAX},
    {"more than a data area, and past the end", DISK_SIZE - 1500, 2000, RD_DATA_MAX},
    {"the end before a data area", DISK_SIZE - 100, 2000, 100},
    {"largest length", 7, INT_MAX, RD_DATA_MAX},
    {"offset near 2^31", INT_MAX, 1, DISK_SIZE - INT_MAX},
    {"offset + length overflows", 0x7FFFFF00, 0x200, DISK_SIZE - 0x7FFFFF00},
    {"offset + length overflows most", INT_MAX, INT_MAX, DISK_SIZE - INT_MAX},
    {"negative offset", -1, 10, 0},
    {"negative offset reaching into the disk", -100, 200, 0},
    {"negative offset, largest length", -10, INT_MAX, 0},
    {"most negative offset", INT_MIN, RD_DATA_MAX, 0},
    {"negative offset and length", -10, -5, 0},
};

TEST(TransferLength, CutsAtTheEndAndAtEveryBound) {
    for (const RangeCase& c : range_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transfer_length(c.offset, c.length, DISK_SIZE), c.done);
    }
}

// A negative size counts as 0 before the offset is taken off, so offset 5 gives 0 - 5 = -5.
// Subtracting from INT_MIN itself would overflow.
TEST(TransferLength, ANegativeDiskSizeHoldsNoBytes) {
    EXPECT_EQ(transfer_length(0, 10, -1), 0);
    EXPECT_EQ(transfer_length(5, 10, INT_MIN), -5);
    EXPECT_EQ(transfer_length(INT_MAX, 1, INT_MIN), -INT_MAX);
}

TEST(Read, AnswersTheBytesUpToTheCutAndZerosAfterThem) {
    for (const RangeCase& c : range_cases) {
        SCOPED_TRACE(c.name);
        Disk disk(DISK_SIZE);
        FakeKernel kernel;
        kernel.answer(fn::psnd_mbf, E_OK);
        Received r = request(RD_READ, 0x0BADF00D, c.offset, c.length);
        send(r);
        std::string data = c.done > 0 ? pattern_bytes(c.offset, c.done) : "";
        // The expected reply is zero behind the data, so stale stack bytes after the cut would
        // show. A negative count comes back unchanged, with no data.
        expect_one_reply(kernel, read_reply(0x0BADF00D, c.done, data));
        EXPECT_EQ(disk.contents(), pattern_bytes(0, DISK_SIZE));
        EXPECT_TRUE(disk.guards_intact());
    }
}

TEST(Write, StoresTheBytesUpToTheCutAndNothingElse) {
    for (const RangeCase& c : range_cases) {
        SCOPED_TRACE(c.name);
        Disk disk(DISK_SIZE);
        FakeKernel kernel;
        kernel.answer(fn::psnd_mbf, E_OK);
        // The message carries as many bytes as were asked for, up to a whole data area.
        std::string data = data_bytes(std::clamp(c.length, 0, RD_DATA_MAX));
        // A negative length sends no data and a large one sends RD_DATA_MAX bytes, so the message
        // size never lowers the count here; the short writes further down test that bound.
        Received r = request(RD_WRITE, -7, c.offset, c.length, data);
        send(r);
        expect_one_reply(kernel, write_reply(-7, c.done));
        std::string expected = pattern_bytes(0, DISK_SIZE);
        // An offset such as DISK_SIZE + 1 would make string::replace throw, and a negative count
        // would turn into a huge size_t, so rows that store nothing leave the pattern as it is.
        if (c.done > 0) {
            expected.replace(static_cast<size_t>(c.offset), static_cast<size_t>(c.done), data, 0,
                             static_cast<size_t>(c.done));
        }
        EXPECT_EQ(disk.contents(), expected);
        EXPECT_TRUE(disk.guards_intact());
    }
}

// A write whose message holds fewer data bytes than its length.
struct ShortWriteCase {
    const char* name;
    W offset;
    W length;
    W arrived;
    W done;
};

// The bytes that arrived are one more upper bound: with 100 asked for, 40 arrived and 10 left on
// the disk, 10 are stored. Five beyond the end still answers -5, although 40 bytes arrived. The
// last row fills Received to its final byte, which leaves RD_DATA_MAX as the bound.
const ShortWriteCase short_write_cases[] = {
    {"40 of 100 bytes arrived", 10, 100, 40, 40},
    {"no data arrived", 10, 100, 0, 0},
    {"all arrived", 10, 100, 100, 100},
    {"more arrived than asked for", 10, 50, 100, 50},
    {"short, and past the end", DISK_SIZE - 10, 100, 40, 10},
    {"short, beyond the end", DISK_SIZE + 5, 100, 40, -5},
    {"negative length", 0, -5, 40, -5},
    {"a whole receive buffer", 0, 2000, RD_REPLY_SIZE - 28, RD_DATA_MAX},
};

TEST(Write, StoresOnlyTheDataBytesThatArrived) {
    for (const ShortWriteCase& c : short_write_cases) {
        SCOPED_TRACE(c.name);
        Disk disk(DISK_SIZE);
        FakeKernel kernel;
        kernel.answer(fn::psnd_mbf, E_OK);
        std::string data = data_bytes(c.arrived);
        Received r = request(RD_WRITE, 3, c.offset, c.length, data);
        send(r);
        expect_one_reply(kernel, write_reply(3, c.done));
        std::string expected = pattern_bytes(0, DISK_SIZE);
        if (c.done > 0) {
            expected.replace(static_cast<size_t>(c.offset), static_cast<size_t>(c.done), data, 0,
                             static_cast<size_t>(c.done));
        }
        EXPECT_EQ(disk.contents(), expected);
        EXPECT_TRUE(disk.guards_intact());
    }
}

TEST(Write, IsSeenByTheNextRead) {
    Disk disk(DISK_SIZE);
    FakeKernel kernel;
    kernel.answer(fn::psnd_mbf, E_OK);
    const std::string text = "ten bytes!";
    Received w = request(RD_WRITE, 1, 0, 10, text);
    send(w);
    Received r = request(RD_READ, 2, 0, 10);
    send(r);
    auto sends = kernel.calls_of(fn::psnd_mbf);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(same_bytes(sends[0].bytes, write_reply(1, 10).bytes));
    EXPECT_TRUE(same_bytes(sends[1].bytes, read_reply(2, 10, text).bytes));
}

TEST(EmptyDisk, AnswersZeroForEveryLengthAndTouchesNothing) {
    // With no disk bytes between the guards, a byte stored at or just around the disk's address
    // lands in a guard and is found by the check at the end.
    Disk disk(0);
    for (W length : {0, 1, 10, RD_DATA_MAX, 5000, INT_MAX}) {
        SCOPED_TRACE(length);
        for (W command : {RD_READ, RD_WRITE}) {
            FakeKernel kernel;
            kernel.answer(fn::psnd_mbf, E_OK);
            Received r = request(command, 9, 0, length, data_bytes(std::min(length, RD_DATA_MAX)));
            send(r);
            expect_one_reply(kernel, command == RD_READ ? read_reply(9, 0, "") : write_reply(9, 0));
        }
    }
    FakeKernel kernel;
    kernel.answer(fn::psnd_mbf, E_OK);
    Received r = request(RD_READ, 9, 1, 1);
    send(r);
    expect_one_reply(kernel, read_reply(9, -1, ""));
    EXPECT_TRUE(disk.guards_intact());
}

// Open, close and control: the handle comes back, open tells the disk size.
struct StatusCase {
    const char* name;
    W command;
    W disk_size;
    // A function and not a ready Reply, because the expected bytes depend on the handle the test
    // loops over.
    Reply (*expected)(W handle, W disk_size);
};

const StatusCase status_cases[] = {
    {"open of the default disk", RD_OPEN, RD_DEFAULT_SIZE,
     [](W handle, W size) { return Reply().word(16, handle).word(20, size); }},
    {"open of a disk of 0 bytes", RD_OPEN, 0,
     [](W handle, W size) { return Reply().word(16, handle).word(20, size); }},
    {"close", RD_CLOSE, RD_DEFAULT_SIZE, [](W handle, W) { return Reply().word(16, handle); }},
    {"control", RD_CONTROL, RD_DEFAULT_SIZE,
     [](W handle, W) { return Reply().word(16, handle).word(20, -17).word(24, -17); }},
};

TEST(Status, RepliesCarryTheHandleAndTheirOwnFields) {
    for (const StatusCase& c : status_cases) {
        Disk disk(c.disk_size);
        for (W handle : {0, 1, -1, 0x12345678, INT_MIN}) {
            SCOPED_TRACE(std::string(c.name) + ", handle " + std::to_string(handle));
            FakeKernel kernel;
            kernel.answer(fn::psnd_mbf, E_OK);
            // Offset 77 and length 88 sit at bytes 20 and 24 of the request, where open and
            // control put words of their own in the reply. Carried over by mistake, they would
            // differ from the expected size, -17 or zero.
            Received r = request(c.command, handle, 77, 88);
            send(r);
            expect_one_reply(kernel, c.expected(handle, c.disk_size));
        }
        EXPECT_TRUE(disk.guards_intact());
    }
}

TEST(Status, OpenTellsTheSizeAtTheTimeOfTheRequest) {
    Disk disk(DISK_SIZE);
    FakeKernel kernel;
    kernel.answer(fn::psnd_mbf, E_OK);
    Received r = request(RD_OPEN, 5);
    // Changed after the request is built but before it is handled, so an answer of 4096 would mean
    // the size was taken too early. Disk's destructor still puts back the saved value.
    rd_size = 100;
    send(r);
    expect_one_reply(kernel, Reply().word(16, 5).word(20, 100));
}

struct OperationCase {
    const char* name;
    W (*operation)(ID, device_request_body*);
    W result;
};

const OperationCase operation_cases[] = {
    {"open_rd", open_rd, 0},   {"close_rd", close_rd, 0},       {"read_rd", read_rd, 0},
    {"write_rd", write_rd, 0}, {"control_rd", control_rd, -17},
};

TEST(Operations, ReturnTheirResultWhetherOrNotTheReplyWasTaken) {
    for (const OperationCase& c : operation_cases) {
        for (kernlib::ER send_result : {E_OK, E_NOEXS, kernlib::E_TMOUT}) {
            SCOPED_TRACE(std::string(c.name) + ", psnd_mbf answers " + std::to_string(send_result));
            Disk disk(DISK_SIZE);
            FakeKernel kernel;
            kernel.answer(fn::psnd_mbf, send_result);
            // The operation is called directly, without doit, so the command word 0 does not
            // choose it.
            Received r = request(0, 1, 0, 4, "abcd");
            EXPECT_EQ(c.operation(REPLY_PORT, &r.request()->body), c.result);
            EXPECT_EQ(kernel.calls_of(fn::psnd_mbf).size(), 1u);
            // Console notes are taken off because a refusal may be noted. The one call left shows
            // that the operation does not try a failed send again.
            EXPECT_EQ(kernel.calls().size() - kernel.calls_of(fn::dbg_puts).size(), 1u);
        }
    }
}

// A port that refuses a reply (gone, or never was) cannot be answered in any other way:
// the reply is dropped and counted, and the first refusal noted on the console.
TEST(Replies, RefusedOnesAreDroppedCountedAndTheFirstIsNoted) {
    Disk disk(DISK_SIZE);
    FakeKernel kernel;
    kernel.answer_sequence(fn::psnd_mbf, {E_NOEXS, kernlib::E_ID, E_OK});
    for (W handle = 1; handle <= 3; ++handle) {
        Received r = request(RD_READ, handle, 0, 10);
        send(r);
    }
    EXPECT_EQ(kernel.calls_of(fn::psnd_mbf).size(), 3u);
    EXPECT_TRUE(kernel.calls_of(fn::snd_mbf).empty());
    EXPECT_EQ(replies_dropped, 2);
    EXPECT_EQ(replies_kept(), 0);
    // The note carries the first refusal's error, E_NOEXS, as -52; the second refusal, with E_ID,
    // adds no line though it is counted.
    EXPECT_EQ(kernel.console(),
              "rd: port 123 refused a reply (error -52): dropped (later refusals are not "
              "noted)\n");
}

TEST(Dispatch, SendsNothingForCommandsOutsideZeroToFour) {
    Disk disk(DISK_SIZE);
    // INT_MIN + RD_READ has RD_READ's low bits under a set sign bit. Code that drops the high
    // bits, or multiplies the command by 4 in 32 bits to index a table, would take it for a read.
    for (W command : {5, 6, 100, INT_MAX, -1, INT_MIN, INT_MIN + RD_READ}) {
        SCOPED_TRACE(command);
        FakeKernel kernel;  // psnd_mbf unscripted: a reply would fail the test as well
        Received r = request(command, 1, 0, 10, data_bytes(10));
        send(r);
        EXPECT_TRUE(kernel.calls().empty());
        EXPECT_EQ(disk.contents(), pattern_bytes(0, DISK_SIZE));
    }
}

// Requests shorter than the fields their command reads: the bytes that did not arrive
// read as zeros, not as what the receive buffer held before, and the request is answered
// like any other.
struct ShortRequestCase {
    const char* name;
    W command;
    W offset;
    W length;
    W size;
    // Where the answer must go: port 0 when not even the first word arrived.
    ID reply_port;
    Reply expected;
};

// Four different bytes, so a missing one shows. When 19 bytes arrive the last byte reads as zero,
// which in little-endian order is the top one: 0x00332211.
constexpr W HANDLE = 0x44332211;

// The first three rows hold RD_CLOSE in the buffer but expect the disk size, because a command
// that did not arrive reads as 0, an open. At size 5 its low byte has arrived and a close is
// answered. The length 0x0A000010, cut at 27 bytes, loses its 0x0A and becomes 16: the read
// returns 16 bytes, while the write stores none because no data came with it.
const ShortRequestCase short_request_cases[] = {
    {"empty: an open answered to port 0", RD_CLOSE, 0, 0, 0, 0, Reply().word(20, DISK_SIZE)},
    {"negative size", RD_CLOSE, 0, 0, -1, 0, Reply().word(20, DISK_SIZE)},
    {"the reply port alone", RD_CLOSE, 0, 0, 4, REPLY_PORT, Reply().word(20, DISK_SIZE)},
    {"part of the command", RD_CLOSE, 0, 0, 5, REPLY_PORT, Reply()},
    {"no handle", RD_OPEN, 0, 0, 16, REPLY_PORT, Reply().word(20, DISK_SIZE)},
    {"open without the handle's last byte", RD_OPEN, 0, 0, 19, REPLY_PORT,
     Reply().word(16, 0x00332211).word(20, DISK_SIZE)},
    {"open with the handle", RD_OPEN, 0, 0, 20, REPLY_PORT,
     Reply().word(16, HANDLE).word(20, DISK_SIZE)},
    {"control without the handle's last byte", RD_CONTROL, 0, 0, 19, REPLY_PORT,
     Reply().word(16, 0x00332211).word(20, -17).word(24, -17)},
    {"read without the offset", RD_READ, 100, 10, 20, REPLY_PORT, read_reply(HANDLE, 0, "")},
    {"read without the length's last byte", RD_READ, 100, 0x0A000010, 27, REPLY_PORT,
     read_reply(HANDLE, 16, pattern_bytes(100, 16))},
    {"read with the length", RD_READ, 100, 10, 28, REPLY_PORT,
     read_reply(HANDLE, 10, pattern_bytes(100, 10))},
    {"write without the length's last byte", RD_WRITE, 100, 0x0A000010, 27, REPLY_PORT,
     write_reply(HANDLE, 0)},
    {"write with the length and no data", RD_WRITE, 100, 10, 28, REPLY_PORT,
     write_reply(HANDLE, 0)},
};

TEST(Dispatch, AnswersShortRequestsAsIfTheMissingBytesWereZeros) {
    struct OwnPort {  // so that a reply port of 0 is not the driver's own
        // The member initializer runs before the constructor body sets 100, so the old port is
        // saved first; the destructor restores it even when an ASSERT leaves the test early.
        ID saved = recvport;
        OwnPort() { recvport = 100; }
        ~OwnPort() { recvport = saved; }
    } own_port;
    for (const ShortRequestCase& c : short_request_cases) {
        SCOPED_TRACE(c.name);
        Disk disk(DISK_SIZE);
        FakeKernel kernel;
        kernel.answer(fn::psnd_mbf, E_OK);
        // The bytes past the size are those of a whole request, as an earlier one would
        // have left them.
        Received r = request(c.command, HANDLE, c.offset, c.length, data_bytes(10));
        r.size = c.size;
        send(r);
        ASSERT_EQ(kernel.calls().size(), 1u);
        const fakes::KernelCall& call = kernel.calls()[0];
        EXPECT_EQ(call.number, fn::psnd_mbf);
        EXPECT_EQ(call.words[0], c.reply_port);
        EXPECT_TRUE(same_bytes(call.bytes, c.expected.bytes));
        EXPECT_EQ(disk.contents(), pattern_bytes(0, DISK_SIZE));
    }
}

// A reply to the driver's own receive port would leave it blocked there for ever: every
// command naming it is dropped, a write stores nothing, and the next request is served.
TEST(Dispatch, DropsRequestsWhoseReplyPortIsTheReceivePort) {
    struct OwnPort {
        ID saved = recvport;
        OwnPort() { recvport = 100; }
        ~OwnPort() { recvport = saved; }
    } own_port;
    for (W command : {RD_OPEN, RD_CLOSE, RD_READ, RD_WRITE, RD_CONTROL}) {
        SCOPED_TRACE(command);
        Disk disk(DISK_SIZE);
        FakeKernel kernel;
        // A reply would be accepted if it were sent, so the empty call list below means that the
        // driver itself held it back.
        kernel.answer(fn::psnd_mbf, E_OK);
        Received own = request(command, 1, 0, 10, data_bytes(10));
        put_word(own.bytes, recvport);
        send(own);
        EXPECT_TRUE(kernel.calls().empty());
        EXPECT_EQ(disk.contents(), pattern_bytes(0, DISK_SIZE));
        // Goes to the same kernel, whose call list should still be empty, so calls()[0] is the
        // reply to this request.
        Received next = request(command, 2, 0, 10, data_bytes(10));
        send(next);
        ASSERT_EQ(kernel.calls_of(fn::psnd_mbf).size(), 1u);
        EXPECT_EQ(kernel.calls()[0].words[0], REPLY_PORT);
    }
}

}  // namespace
