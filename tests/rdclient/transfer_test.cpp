/*
 * Runs whole transfers between a file descriptor and the disk, and checks which requests were
 * sent, which bytes arrived and what the result says when a transfer stops. A Rig joins the fake
 * kernel, the fake POSIX layer and the fake driver with one connected client, and a test sets its
 * faults on it after the connect. Bytes go from the faked input through write requests into the
 * disk's string, or from there through read requests to the writes recorded for the output.
 * Requests are sent ahead of their replies, so blocks behind a failure may have been sent, yet the
 * moved count ends at the first gap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "fake_lowlib.h"
#include "fake_ramdisk.h"
#include "ramdisk_client/ramdisk_client.h"
#include "rdclient/number.h"
#include "rdclient/transfer.h"

namespace {

using namespace ramdisk_client;
using namespace rdclient;
using fakes::FakeKernel;
using fakes::FakeLowlib;
using rdtest::FakeRamdisk;
using rdtest::Request;
namespace lowlib_fn = libc::lowlib_fn;

constexpr int OUT_FD = 1;
constexpr int IN_FD = 0;
// The members are the descriptor for progress lines, the step in bytes and the total. A step of 0
// turns the lines off although a descriptor is given, and -1 marks an unknown total.
constexpr progress QUIET = {2, 0, -1};

// One client connected to a fake driver, with the POSIX layer faked as well.
struct Rig {
    explicit Rig(std::string contents) : disk(kernel, std::move(contents)) {
        // The ASSERT macros leave the function by a return statement that a constructor cannot
        // have, so a failed connect is only recorded here.
        EXPECT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
    }
    // The body runs while all members still exist, so the disk can be asked for its live ports
    // after the disconnect. Every test that uses a Rig thereby checks for leaked ports.
    ~Rig() {
        disconnect(&c);
        EXPECT_TRUE(disk.live_ports().empty());
    }

    // The input comes in pieces of at most `piece` bytes, whatever was asked for.
    void input_in_pieces(std::string bytes, size_t piece) {
        // The function keeps its own copy of the bytes, so the caller's string need not outlive
        // the call. It also keeps a pointer to this Rig for the position, so the Rig must stay
        // where it is. The words are the descriptor, the buffer's address and the count asked for.
        lowlib.answer_with(lowlib_fn::read, [this, bytes, piece](int* words) {
            EXPECT_EQ(words[0], IN_FD);
            size_t n =
                std::min({piece, bytes.size() - input_position, static_cast<size_t>(words[2])});
            std::memcpy(reinterpret_cast<char*>(static_cast<uintptr_t>(words[1])),
                        bytes.data() + input_position, n);
            // Once the position reaches the end, the count above is 0, which the reader takes for
            // the end of the input.
            input_position += n;
            return static_cast<int>(n);
        });
    }

    // Declared before the disk because members are constructed in this order and the disk is built
    // on the kernel.
    FakeKernel kernel;
    FakeLowlib lowlib;
    FakeRamdisk disk;
    connection c;
    size_t input_position = 0;
};

using Blocks = std::vector<std::pair<W, W>>;  // offset and length of each request

// A short read of the input must not lead to a short request: blocks are filled up to 1024 before
// they are sent, and only the last may be smaller. With pieces of 300, one block takes at least
// four reads, as three give only 900 bytes.
TEST(Transfer, WriteSendsWholeBlocksOf1024AndTheRestLast) {
    struct Case {
        size_t input;
        W offset;
        size_t piece;  // how much one read of the input gives at most
        Blocks blocks;
    };
    // Blocks are counted from the starting offset and not aligned to multiples of 1024: 2500 bytes
    // at 100 go to 100, 1124 and 2148, the last with 452 bytes. Empty input sends no request and
    // is still a success. The single byte at 3999 fills the last place of the 4000-byte disk.
    const Case cases[] = {
        {2500, 0, 4096, {{0, 1024}, {1024, 1024}, {2048, 452}}},
        {2500, 100, 4096, {{100, 1024}, {1124, 1024}, {2148, 452}}},
        {2500, 0, 300, {{0, 1024}, {1024, 1024}, {2048, 452}}},
        {2500, 7, 1, {{7, 1024}, {1031, 1024}, {2055, 452}}},
        {0, 0, 4096, {}},
        {1, 3999, 4096, {{3999, 1}}},
        {1024, 0, 4096, {{0, 1024}}},
        {1025, 0, 1000, {{0, 1024}, {1024, 1}}},
        {2048, 1, 4096, {{1, 1024}, {1025, 1024}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.input) + " bytes at " + std::to_string(k.offset) +
                     " in pieces of " + std::to_string(k.piece));
        Rig rig(std::string(4000, '.'));
        const std::string input = rdtest::pattern(k.input, 5);
        rig.input_in_pieces(input, k.piece);
        transfer_result r = write_from_fd(&rig.c, rig.disk.size(), k.offset, IN_FD, QUIET);
        EXPECT_EQ(r.status, TRANSFER_OK);
        EXPECT_EQ(r.moved, static_cast<W>(k.input));
        EXPECT_EQ(rig.disk.requested(rd::RD_WRITE), k.blocks);
        // The whole disk is compared, so a byte changed before or after the written range fails
        // the test too.
        std::string expected(4000, '.');
        expected.replace(static_cast<size_t>(k.offset), k.input, input);
        EXPECT_TRUE(rdtest::same_bytes(rig.disk.disk, expected));
    }
}

TEST(Transfer, ReadSendsBlocksOf1024AndCopiesThemInOrderToTheOutput) {
    struct Case {
        W offset;
        W length;
        Blocks blocks;
    };
    const W size = 5000;
    // The third case ends at 2500 + 2500 = 5000, the size itself, and must count as complete, not
    // as cut. A length of 0 succeeds without a request.
    const Case cases[] = {
        {100, 2500, {{100, 1024}, {1124, 1024}, {2148, 452}}},
        {0, 1024, {{0, 1024}}},
        {size - 2500, 2500, {{2500, 1024}, {3524, 1024}, {4548, 452}}},  // up to the end exactly
        {size - 1, 1, {{size - 1, 1}}},
        {17, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.length) + " bytes at " + std::to_string(k.offset));
        Rig rig(rdtest::pattern(static_cast<size_t>(size), 2));
        transfer_result r = read_to_fd(&rig.c, rig.disk.size(), k.offset, k.length, OUT_FD, QUIET);
        EXPECT_EQ(r.status, TRANSFER_OK);
        EXPECT_EQ(r.moved, k.length);
        EXPECT_EQ(rig.disk.requested(rd::RD_READ), k.blocks);
        EXPECT_TRUE(rdtest::same_bytes(
            rig.lowlib.written(OUT_FD),
            rig.disk.disk.substr(static_cast<size_t>(k.offset), static_cast<size_t>(k.length))));
        // With a step of 0, nothing may reach the progress descriptor.
        EXPECT_EQ(rig.lowlib.writes(2).size(), 0u);
    }
}

// A done length below the requested one ends the transfer there, even if later requests were
// served in full. Reading 3500 bytes of 3000 moves 1024 + 1024 + 952. In the case answered short
// inside the disk, the second request gives 500, so 1024 + 500 = 1524 bytes are moved, and the 452
// bytes served behind it are dropped because they would leave a hole in the output. The end offset
// is where the data stopped; for a start at 3010 it is the disk's end, 3000, and not the start.
TEST(Transfer, ARequestCutByTheDriverEndsTheTransferAndSaysWhereTheDiskEnds) {
    struct Case {
        const char* name;
        bool reading;
        W offset;
        W length;         // the read's length, or the size of the input to write
        W short_request;  // the request whose done_length the driver cuts to short_done;
        W short_done;     // -1 for none: the disk's own end cuts
        Blocks blocks;    // those in flight behind the cut request are sent too
        W moved;
        W end_offset;
    };
    const W size = 3000;
    const Case cases[] = {
        {"read past the end", true, 2000, 2000, -1, 0, {{2000, 1024}, {3024, 976}}, 1000, size},
        {"read across the end",
         true,
         0,
         3500,
         -1,
         0,
         {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 428}},
         size,
         size},
        {"read at the end", true, size, 10, -1, 0, {{size, 10}}, 0, size},
        {"read beyond the end", true, size + 10, 10, -1, 0, {{size + 10, 10}}, 0, size},
        {"read answered short inside the disk",
         true,
         0,
         2500,
         1,
         500,
         {{0, 1024}, {1024, 1024}, {2048, 452}},
         1524,
         1524},
        {"write past the end",
         false,
         1000,
         2500,
         -1,
         0,
         {{1000, 1024}, {2024, 1024}, {3048, 452}},
         2000,
         size},
        {"write at the end", false, size, 5, -1, 0, {{size, 5}}, 0, size},
        {"write beyond the end", false, 5000, 5, -1, 0, {{5000, 5}}, 0, size},
        {"write answered short",
         false,
         0,
         2500,
         0,
         1000,
         {{0, 1024}, {1024, 1024}, {2048, 452}},
         1000,
         1000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig(rdtest::pattern(static_cast<size_t>(size), 1));
        const std::string before = rig.disk.disk;
        if (k.short_request >= 0) {
            rig.disk.edit_reply = [&k](size_t index, const Request& request,
                                       rd::device_reply& reply, W&) {
                // The index counts requests from 0, so a short_request of 1 means the second
                // block.
                if (static_cast<W>(index) == k.short_request) {
                    (request.command == rd::RD_READ ? reply.read.done_length
                                                    : reply.write.done_length) = k.short_done;
                }
                return true;
            };
        }
        const std::string input = rdtest::pattern(static_cast<size_t>(k.length), 9);
        transfer_result r;
        if (k.reading) {
            r = read_to_fd(&rig.c, rig.disk.size(), k.offset, k.length, OUT_FD, QUIET);
        } else {
            rig.lowlib.provide_input(IN_FD, input);
            r = write_from_fd(&rig.c, rig.disk.size(), k.offset, IN_FD, QUIET);
        }
        EXPECT_EQ(r.status, TRANSFER_CUT);
        EXPECT_EQ(r.moved, k.moved);
        EXPECT_EQ(r.end_offset, k.end_offset);
        EXPECT_EQ(rig.disk.requested(k.reading ? rd::RD_READ : rd::RD_WRITE), k.blocks);
        // The replies to the requests in flight behind the cut were taken too.
        EXPECT_EQ(rig.kernel.calls_of(kernlib::fn::trcv_mbf).size(), rig.disk.requests().size());
        size_t moved = static_cast<size_t>(k.moved);
        // Held to the disk's size because substr and replace throw for a position past the end,
        // which the cases that start beyond it would give.
        size_t offset = static_cast<size_t>(std::min(k.offset, size));
        if (k.reading) {
            EXPECT_TRUE(
                rdtest::same_bytes(rig.lowlib.written(OUT_FD), before.substr(offset, moved)));
            // A reply with no bytes must not turn into an empty write on the output.
            for (const std::string& piece : rig.lowlib.writes(OUT_FD)) {
                EXPECT_FALSE(piece.empty());
            }
        } else if (k.short_request < 0) {
            // The disk is compared only where its own end made the cut. An edited reply changes
            // what is reported, not what was stored, and the requests behind it may have been
            // stored as well.
            std::string expected = before;
            expected.replace(offset, moved, input.substr(0, moved));
            EXPECT_TRUE(rdtest::same_bytes(rig.disk.disk, expected));
        }
    }
}

// A done_length below 0 says how far past the end of the disk a request starts; for one
// that starts inside the disk, or by another distance, the reply is malformed. The
// replies still in flight are taken.
TEST(Transfer, ANegativeDoneLengthThatDoesNotSayWhereTheDiskEndsIsMalformed) {
    const W size = 3000;
    struct Case {
        const char* name;
        W offset;
        W done;
    };
    // At offset 0 a done length of -3 would put the end of the disk before its start. At 3010 the
    // true answer is -10, while -5 would put the end at 3005, against the known size of 3000.
    const Case cases[] = {
        {"inside the disk", 0, -3},
        {"past the end by another distance", size + 10, -5},
    };
    for (const Case& k : cases) {
        for (bool reading : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (reading ? ", read" : ", write"));
            Rig rig(rdtest::pattern(static_cast<size_t>(size), 1));
            rig.disk.edit_reply = [&k](size_t index, const Request& request,
                                       rd::device_reply& reply, W&) {
                if (index == 0) {
                    (request.command == rd::RD_READ ? reply.read.done_length
                                                    : reply.write.done_length) = k.done;
                }
                return true;
            };
            transfer_result r;
            if (reading) {
                r = read_to_fd(&rig.c, size, k.offset, 2500, OUT_FD, QUIET);
            } else {
                rig.lowlib.provide_input(IN_FD, rdtest::pattern(2500, 9));
                r = write_from_fd(&rig.c, size, k.offset, IN_FD, QUIET);
            }
            EXPECT_EQ(r.status, TRANSFER_CLIENT_FAILED);
            EXPECT_EQ(r.client.status, CLIENT_BAD_REPLY);
            // The code carries the refused done length itself, so the message can show it.
            EXPECT_EQ(r.client.code, k.done);
            EXPECT_EQ(r.moved, 0);
            EXPECT_EQ(rig.disk.requests().size(), 3u);  // all in flight at once
            // One receive for each request: a reply left in the port could later be taken for the
            // answer to another request.
            EXPECT_EQ(rig.kernel.calls_of(kernlib::fn::trcv_mbf).size(), 3u);
            EXPECT_EQ(rig.lowlib.written(OUT_FD), "");
        }
    }
}

// Offset plus length may pass the largest number, so the length has to be limited before any
// request is made. From top - 100, a length of 1000 becomes a single request of 100 bytes. At top
// itself no room is left and nothing is sent. Both end as a cut at top, because more was asked for
// than could be moved.
TEST(Transfer, NoRequestReachesPastTheLargestOffset) {
    const W top = NUMBER_MAX;
    struct Case {
        const char* name;
        bool reading;
        W offset;
        W length;
        Blocks blocks;
        W moved;
    };
    const Case cases[] = {
        {"read up to the limit", true, top - 100, 1000, {{top - 100, 100}}, 100},
        {"read at the limit", true, top, 1, {}, 0},
        {"read of the most at the most", true, top, top, {}, 0},
        {"write up to the limit", false, top - 100, 1000, {{top - 100, 100}}, 100},
        {"write at the limit", false, top, 3, {}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The disk holds no bytes and only claims its size, so the test needs no memory for a disk
        // that large.
        Rig rig("");
        rig.disk.claimed_size = top;  // a disk as large as any can be
        transfer_result r;
        if (k.reading) {
            r = read_to_fd(&rig.c, rig.disk.size(), k.offset, k.length, OUT_FD, QUIET);
        } else {
            rig.lowlib.provide_input(IN_FD, rdtest::pattern(static_cast<size_t>(k.length)));
            r = write_from_fd(&rig.c, rig.disk.size(), k.offset, IN_FD, QUIET);
        }
        EXPECT_EQ(r.status, TRANSFER_CUT);
        EXPECT_EQ(r.end_offset, top);
        EXPECT_EQ(r.moved, k.moved);
        EXPECT_EQ(rig.disk.requested(k.reading ? rd::RD_READ : rd::RD_WRITE), k.blocks);
    }
}

// A line is due when the moved count reaches or passes the next multiple of the step, and it shows
// the count at that moment, not the multiple. With step 1250, the 1024 bytes of the first block
// give no line, 2048 passes 1250, and 2500 meets the second multiple exactly. With step 2000, a
// write shows 2048 and 4096 but not 3072, nor the final 4100.
TEST(Transfer, ProgressLinesGoToTheirOwnDescriptorEachTimeAStepIsPassed) {
    struct Case {
        const char* name;
        bool reading;
        W step;
        W length;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"read, total known",
         true,
         1000,
         2500,
         {"rdclient: 1024 of 2500 bytes\n", "rdclient: 2048 of 2500 bytes\n"}},
        {"read, step of one block",
         true,
         1024,
         2500,
         {"rdclient: 1024 of 2500 bytes\n", "rdclient: 2048 of 2500 bytes\n"}},
        {"read ending on a step",
         true,
         1250,
         2500,
         {"rdclient: 2048 of 2500 bytes\n", "rdclient: 2500 of 2500 bytes\n"}},
        {"read shorter than a step", true, 4096, 2500, {}},
        {"no progress asked for", true, 0, 2500, {}},
        {"write, total unknown",
         false,
         2000,
         4100,
         {"rdclient: 2048 bytes\n", "rdclient: 4096 bytes\n"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig(rdtest::pattern(5000));
        const int progress_fd = 2;
        if (k.reading) {
            read_to_fd(&rig.c, rig.disk.size(), 0, k.length, OUT_FD,
                       {progress_fd, k.step, k.length});
            // The output must hold the data alone, with no progress text mixed in.
            EXPECT_TRUE(
                rdtest::same_bytes(rig.lowlib.written(OUT_FD), rig.disk.disk.substr(0, 2500)));
        } else {
            rig.lowlib.provide_input(IN_FD, rdtest::pattern(static_cast<size_t>(k.length)));
            // The length of the input is not known beforehand, so the total is -1 and the lines
            // leave out the "of" part.
            write_from_fd(&rig.c, rig.disk.size(), 0, IN_FD, {progress_fd, k.step, -1});
            EXPECT_TRUE(rig.lowlib.writes(OUT_FD).empty());
        }
        EXPECT_EQ(rig.lowlib.writes(progress_fd), k.lines);
    }
}

TEST(Transfer, OutputWrittenInPartsIsCompleted) {
    Rig rig(rdtest::pattern(3000));
    // Takes half of what is offered, rounded up: 512 of 1024, and still 1 of 1. Rounding down
    // would end in 0 and a writer that gets no further.
    rig.lowlib.answer_with(lowlib_fn::write, [](int* words) { return (words[2] + 1) / 2; });
    transfer_result r = read_to_fd(&rig.c, rig.disk.size(), 0, 2500, OUT_FD, QUIET);
    EXPECT_EQ(r.status, TRANSFER_OK);
    // Each call is recorded with all it was offered, of which the layer took half.
    std::string taken;
    for (const fakes::LowlibCall& call : rig.lowlib.calls_of(lowlib_fn::write)) {
        taken += call.bytes.substr(0, static_cast<size_t>((call.words[2] + 1) / 2));
    }
    EXPECT_TRUE(rdtest::same_bytes(taken, rig.disk.disk.substr(0, 2500)));
}

// The first output write takes its whole block and the second fails with error -32, which the
// result gives as the positive 32. Only the block that was really written counts as moved,
// although the driver had been asked for all three.
TEST(Transfer, AFailedOutputWriteStopsTheRead) {
    Rig rig(rdtest::pattern(3000));
    rig.lowlib.answer_sequence(lowlib_fn::write, {{1024, 0}, {-1, -32}});
    transfer_result r = read_to_fd(&rig.c, rig.disk.size(), 0, 2500, OUT_FD, QUIET);
    EXPECT_EQ(r.status, TRANSFER_OUTPUT_FAILED);
    EXPECT_EQ(r.code, 32);
    EXPECT_EQ(r.moved, 1024);
    // All three were in flight when the output failed.
    EXPECT_EQ(rig.disk.requested(rd::RD_READ), (Blocks{{0, 1024}, {1024, 1024}, {2048, 452}}));
}

// The input fails after 1500 bytes. The first 1024 were a full block and are stored; the 476
// gathered for the second are not sent, so the moved count tells exactly how much of the input is
// on the disk.
TEST(Transfer, AFailedInputReadStopsTheWriteAfterWhatWasStored) {
    Rig rig(std::string(3000, '.'));
    rig.lowlib.provide_input(IN_FD, rdtest::pattern(1500), -1, -5);
    transfer_result r = write_from_fd(&rig.c, rig.disk.size(), 0, IN_FD, QUIET);
    EXPECT_EQ(r.status, TRANSFER_INPUT_FAILED);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.moved, 1024);
    EXPECT_EQ(rig.disk.requested(rd::RD_WRITE), (Blocks{{0, 1024}}));
}

TEST(Transfer, AFailedExchangeStopsTheTransferWithTheClientsStatus) {
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        Rig rig(rdtest::pattern(3000));
        // The index counts receives from 0, so the first block's reply arrives and the second's is
        // lost. Moved is therefore 1024 in both directions, even though a third request was
        // already under way.
        rig.disk.receive_result = [](size_t index) { return index == 1 ? kernlib::E_DLT : 0; };
        transfer_result r;
        if (reading) {
            r = read_to_fd(&rig.c, rig.disk.size(), 0, 2500, OUT_FD, QUIET);
            EXPECT_TRUE(
                rdtest::same_bytes(rig.lowlib.written(OUT_FD), rig.disk.disk.substr(0, 1024)));
        } else {
            rig.lowlib.provide_input(IN_FD, rdtest::pattern(2500));
            r = write_from_fd(&rig.c, rig.disk.size(), 0, IN_FD, QUIET);
        }
        EXPECT_EQ(r.status, TRANSFER_CLIENT_FAILED);
        EXPECT_EQ(r.client.status, CLIENT_RECEIVE_FAILED);
        EXPECT_EQ(r.client.code, kernlib::E_DLT);
        EXPECT_EQ(r.moved, 1024);
        EXPECT_EQ(rig.disk.requests().size(), 3u);  // all in flight at once
    }
}

// The third send is refused while two requests await their replies. Those replies must be taken
// first and their 2 * 1024 = 2048 bytes counted, and only then is the refusal reported. Otherwise
// the result would deny bytes that a write had already put on the disk.
TEST(Transfer, ASendRefusedWithRequestsInFlightComesAfterTheirBytes) {
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        Rig rig(std::string(6000, '.'));
        const std::string before = rig.disk.disk;
        const std::string input = rdtest::pattern(5000, 4);
        rig.disk.send_result = [](size_t index) { return index == 2 ? kernlib::E_DLT : 0; };
        transfer_result r;
        if (reading) {
            r = read_to_fd(&rig.c, rig.disk.size(), 0, 5000, OUT_FD, QUIET);
            EXPECT_TRUE(rdtest::same_bytes(rig.lowlib.written(OUT_FD), before.substr(0, 2048)));
        } else {
            rig.lowlib.provide_input(IN_FD, input);
            r = write_from_fd(&rig.c, rig.disk.size(), 0, IN_FD, QUIET);
            EXPECT_TRUE(rdtest::same_bytes(rig.disk.disk.substr(0, 2048), input.substr(0, 2048)));
            // The refused block and those after it must leave the disk as it was.
            EXPECT_TRUE(rdtest::same_bytes(rig.disk.disk.substr(2048), before.substr(2048)));
        }
        EXPECT_EQ(r.status, TRANSFER_CLIENT_FAILED);
        EXPECT_EQ(r.client.status, CLIENT_DRIVER_ENDED);
        EXPECT_EQ(r.client.code, kernlib::E_DLT);
        EXPECT_EQ(r.moved, 2048);
    }
}

// The three limits give the full window, a window of 4 and a window of 1, where each request waits
// for the reply before it. The result must not depend on which one was granted.
TEST(Transfer, EveryWindowMovesTheSameBytesWithNoReplyBeyondThePortsRoom) {
    // The fake fails a test whose replies would not fit the reply port.
    for (W largest : {-1, 5 * 1060, 2 * 1060}) {
        SCOPED_TRACE(largest);
        // Built by hand instead of with a Rig, whose constructor connects at once: the buffer
        // limit has to be set before connect chooses the window.
        FakeKernel kernel;
        FakeLowlib lowlib;
        FakeRamdisk disk(kernel, std::string(40000, '.'));
        disk.largest_buffer = largest;
        connection c;
        ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
        const std::string input = rdtest::pattern(30000, 6);
        lowlib.provide_input(IN_FD, input);
        transfer_result w = write_from_fd(&c, disk.size(), 3000, IN_FD, QUIET);
        EXPECT_EQ(w.status, TRANSFER_OK);
        EXPECT_EQ(w.moved, 30000);
        // Reads from the start of the written range to the disk's end, 3000 + 37000 = 40000, so
        // the output is the input followed by 7000 untouched bytes.
        transfer_result r = read_to_fd(&c, disk.size(), 3000, 37000, OUT_FD, QUIET);
        EXPECT_EQ(r.status, TRANSFER_OK);
        EXPECT_TRUE(rdtest::same_bytes(lowlib.written(OUT_FD), input + std::string(7000, '.')));
        // The write takes 29 full blocks and one of 304 bytes, the read 36 full blocks and one of
        // 136. A smaller window must change neither number.
        EXPECT_EQ(disk.requests().size(), 30u + 37u);
        disconnect(&c);
    }
}

}  // namespace
