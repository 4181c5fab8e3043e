/*
 * Runs the ramdisk client against a fake kernel and a fake driver, and checks both what each call
 * reports and what it sent. A test builds a FakeKernel, puts a FakeRamdisk on top of it, sets its
 * faults on the disk before connect, performs an operation and then reads back the recorded kernel
 * calls, requests and ports. The tables build new fakes for each case, so ids and handles start
 * afresh and no case depends on another. Disconnect is called after failed connects too, because a
 * caller may do so. The last two tests need no kernel and check the text that status_text makes
 * from a result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "fake_ramdisk.h"
#include "kernlib/port_manager.h"
#include "ramdisk_client/ramdisk_client.h"
#include "ramdisk_client/status_text.h"

namespace {

using namespace ramdisk_client;
using fakes::FakeKernel;
using fakes::KernelCall;
using kernlib::E_DLT;
using kernlib::E_OK;
using kernlib::FN;
namespace fn = kernlib::fn;
using rdtest::DRIVER_PORT;
using rdtest::FakeRamdisk;
using rdtest::Request;

constexpr ID CLIENT_PORT = 100;  // the port manager's temporary port was deleted first

// Copies the words as they lie in memory, so the result can be compared directly with the packet
// bytes that the fake kernel recorded.
std::string words_bytes(std::vector<W> words) {
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(W));
}

TEST(RamdiskClient, FindsTheDriverThenMakesAReplyPortWithRoomForTheWholeWindow) {
    FakeKernel kernel;
    FakeRamdisk disk(kernel, std::string(5000, 'a'));
    connection c;
    ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
    EXPECT_EQ(c.driver_port, DRIVER_PORT);
    EXPECT_EQ(c.reply_port, CLIENT_PORT);

    // The port manager's exchange on its own temporary port, then the client's port.
    std::vector<FN> numbers;
    for (const KernelCall& call : kernel.calls()) {
        numbers.push_back(call.number);
    }
    // The order matters: the temporary port is deleted before the second cre_mbf, which is why the
    // client's port can get the same id again.
    EXPECT_EQ(numbers,
              (std::vector<FN>{fn::cre_mbf, fn::snd_mbf, fn::rcv_mbf, fn::del_mbf, fn::cre_mbf}));
    EXPECT_EQ(kernel.calls().back().words[0], CLIENT_PORT);
    // Every request of the window and one probe may be owed a reply at once.
    EXPECT_EQ(c.window, WINDOW_MAX);
    // The third word is the buffer's size and the fourth the largest message. A full reply takes
    // 1060 bytes, so the buffer holds WINDOW_MAX replies and one more for the probe.
    EXPECT_EQ(kernel.calls().back().bytes, words_bytes({0, 0, (WINDOW_MAX + 1) * 1060, 1060}));

    W size = 0;
    ASSERT_EQ(open_disk(&c, &size).status, CLIENT_OK);
    EXPECT_EQ(size, 5000);
    ASSERT_EQ(close_disk(&c).status, CLIENT_OK);
    const std::vector<Request>& requests = disk.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const Request& r : requests) {
        EXPECT_EQ(r.reply_port, CLIENT_PORT);
        EXPECT_EQ(r.message_size, 28);  // no data area for what carries no data
    }
    EXPECT_EQ(requests[0].command, rd::RD_OPEN);
    EXPECT_EQ(requests[1].command, rd::RD_CLOSE);
    // Each request needs its own handle, since the handle is what ties a reply to its request.
    EXPECT_NE(requests[0].handle, requests[1].handle);
    disconnect(&c);
    disconnect(&c);  // a second time deletes nothing more
    EXPECT_TRUE(disk.live_ports().empty());
    // Both entries are 100 because the id was reused: the first is the temporary port, the second
    // the client's. A third entry would mean that the second disconnect had deleted a port again.
    EXPECT_EQ(disk.deleted_ports(), (std::vector<ID>{100, CLIENT_PORT}));
}

// Connect has to settle for a smaller window when the kernel refuses the buffer. One byte too few
// for WINDOW_MAX + 1 replies already halves the window. A limit of 5 * 1060 = 5300 bytes gives
// window 4, as four replies and the probe fill it exactly; 2120 bytes give window 1. With 2119 not
// even one reply and the probe fit, so connect fails.
TEST(RamdiskClient, AKernelShortOfBufferRoomGivesASmallerWindow) {
    struct Case {
        W largest_buffer;
        client_status status;
        W window;
    };
    const Case cases[] = {
        {(WINDOW_MAX + 1) * 1060, CLIENT_OK, WINDOW_MAX},
        {(WINDOW_MAX + 1) * 1060 - 1, CLIENT_OK, WINDOW_MAX / 2},
        {5 * 1060, CLIENT_OK, 4},
        {2 * 1060, CLIENT_OK, 1},
        {2 * 1060 - 1, CLIENT_NO_REPLY_PORT, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.largest_buffer);
        FakeKernel kernel;
        FakeRamdisk disk(kernel, std::string(5000, 'a'));
        disk.largest_buffer = k.largest_buffer;
        connection c;
        ASSERT_EQ(connect(&c, DRIVER_NAME).status, k.status);
        // A reply port is held exactly when connect succeeded; 0 stands for none.
        EXPECT_EQ(c.reply_port != 0, k.status == CLIENT_OK);
        if (k.status == CLIENT_OK) {
            EXPECT_EQ(c.window, k.window);
            // The size of the last port created must agree with the window kept in the connection,
            // or later replies could outgrow the buffer.
            EXPECT_EQ(disk.created_sizes().back(), (k.window + 1) * 1060);
        }
        disconnect(&c);
        EXPECT_TRUE(disk.live_ports().empty());
    }
}

// Covers each point where connect can stop. The result word of the lookup decides before the port
// word does: result 7 is a failure even beside a usable port. With result 0 the port must still be
// above 0. Creatable counts creations and not live ports: with 1, the temporary port uses up the
// allowance although it is deleted before the client's port is asked for.
TEST(RamdiskClient, LeavesNoPortBehindWhenTheDriverCannotBeFoundOrNoPortMade) {
    struct Case {
        const char* name;
        W find_result;
        ID found_port;
        int creatable;
        client_status expected;
        W code;
    };
    const Case cases[] = {
        {"name unknown to the port manager", 3, 0, -1, CLIENT_NOT_FOUND, 3},
        {"unknown, yet a port word", 7, DRIVER_PORT, -1, CLIENT_NOT_FOUND, 7},
        {"found, but port 0", 0, 0, -1, CLIENT_NOT_FOUND, 0},
        {"found, but a negative port", 0, -4, -1, CLIENT_NOT_FOUND, 0},
        {"no port for the port manager's exchange", 0, DRIVER_PORT, 0, CLIENT_NOT_FOUND, 5},
        {"no port left for the replies", 0, DRIVER_PORT, 1, CLIENT_NO_REPLY_PORT, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeKernel kernel;
        FakeRamdisk disk(kernel, "abc");
        disk.find_result = k.find_result;
        disk.found_port = k.found_port;
        disk.creatable = k.creatable;
        connection c;
        client_result r = connect(&c, DRIVER_NAME);
        EXPECT_EQ(r.status, k.expected);
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(c.reply_port, 0);
        // Counted before disconnect, because the lookup may already have deleted its temporary
        // port. Disconnect on a connection that never opened must add nothing to that count.
        size_t deletes = disk.deleted_ports().size();
        disconnect(&c);
        EXPECT_EQ(disk.deleted_ports().size(), deletes);
        EXPECT_TRUE(disk.live_ports().empty());
        EXPECT_TRUE(disk.requests().empty());
    }
}

// Pairs a client call with the command it sends, so that one table of faults can be run against
// open, close, read and write alike.
struct Operation {
    const char* name;
    W command;
    std::function<client_result(connection*)> call;
};

// Shared by the read calls here, which look only at the result and not at the bytes stored.
char destination[rd::RD_DATA_MAX];

const Operation operations[] = {
    {"open", rd::RD_OPEN,
     [](connection* c) {
         W size = 0;
         return open_disk(c, &size);
     }},
    {"close", rd::RD_CLOSE, [](connection* c) { return close_disk(c); }},
    {"read", rd::RD_READ,
     [](connection* c) {
         W done = 0;
         return read_block(c, 0, 100, destination, &done);
     }},
    {"write", rd::RD_WRITE,
     [](connection* c) {
         W done = 0;
         return write_block(c, 0, "0123456789", 10, &done);
     }},
};

using Edit = std::function<void(W command, rd::device_reply&, W& size)>;

// An open reply has its error word in its own layout, while the replies to the other three
// commands are reached through the status layout.
void set_error(W command, rd::device_reply& reply, W value) {
    (command == rd::RD_OPEN ? reply.open.error : reply.status.error) = value;
}

// Runs every fault against every operation, 4 times 11 combinations, since each call has to make
// the same checks. Send errors are split by code: E_NOEXS and E_DLT mean that the driver's port is
// gone, other nonzero codes, positive ones included, are plain send failures. The same E_DLT from
// a receive is about the reply port and gives CLIENT_RECEIVE_FAILED. A wrong handle is reported as
// 2 because the first handle of a new connection is 1 and the edit adds 1.
TEST(RamdiskClient, ChecksEveryReplyAndReportsTheKernelsAndTheDriversCodes) {
    struct Case {
        const char* name;
        Edit edit;
        ER send;
        ER receive;
        client_status expected;
        W code;
    };
    const Case cases[] = {
        {"a reply served", nullptr, E_OK, E_OK, CLIENT_OK, 0},
        {"send refused", nullptr, kernlib::E_PAR, E_OK, CLIENT_SEND_FAILED, kernlib::E_PAR},
        {"the driver's port gone before the send", nullptr, kernlib::E_NOEXS, E_OK,
         CLIENT_DRIVER_ENDED, kernlib::E_NOEXS},
        {"send refused with a positive code", nullptr, 3, E_OK, CLIENT_SEND_FAILED, 3},
        {"the driver's port deleted while the send waited", nullptr, E_DLT, E_OK,
         CLIENT_DRIVER_ENDED, E_DLT},
        {"receive failed", nullptr, E_OK, E_DLT, CLIENT_RECEIVE_FAILED, E_DLT},
        {"reply one byte short", [](W, rd::device_reply&, W& size) { size = 1059; }, E_OK, E_OK,
         CLIENT_BAD_REPLY, 1059},
        {"empty reply", [](W, rd::device_reply&, W& size) { size = 0; }, E_OK, E_OK,
         CLIENT_BAD_REPLY, 0},
        {"a handle never sent", [](W, rd::device_reply& reply, W&) { reply.open.handle += 1; },
         E_OK, E_OK, CLIENT_WRONG_HANDLE, 2},
        {"error word set", [](W command, rd::device_reply& r, W&) { set_error(command, r, -17); },
         E_OK, E_OK, CLIENT_DEVICE_ERROR, -17},
        {"error detail set",
         [](W command, rd::device_reply& r, W&) {
             (command == rd::RD_OPEN ? r.open.error_detail : r.status.error_detail) = 9;
         },
         E_OK, E_OK, CLIENT_DEVICE_ERROR, 9},
    };
    for (const Operation& op : operations) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(op.name) + ", " + k.name);
            FakeKernel kernel;
            FakeRamdisk disk(kernel, std::string(200, 'z'));
            Edit edit = k.edit;
            W command = op.command;
            disk.edit_reply = [edit, command](size_t, const Request&, rd::device_reply& reply,
                                              W& size) {
                // The cases without an edit hold an empty function, and calling one would throw.
                if (edit) {
                    edit(command, reply, size);
                }
                return true;
            };
            // Capturing the case by reference is enough, as the disk is destroyed at the end of
            // this iteration while the table lives on.
            disk.send_result = [&k](size_t) { return k.send; };
            disk.receive_result = [&k](size_t) { return k.receive; };
            connection c;
            ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
            client_result r = op.call(&c);
            EXPECT_EQ(r.status, k.expected);
            if (k.expected != CLIENT_OK) {
                EXPECT_EQ(r.code, k.code);
            }
            // Looked at before disconnect, which makes a kernel call of its own. A refused send
            // must not be followed by a receive, since no reply would ever come.
            EXPECT_EQ(kernel.calls().back().number,
                      k.send == E_OK ? fn::trcv_mbf : fn::snd_mbf);  // nothing more is tried
            disconnect(&c);
            EXPECT_TRUE(disk.live_ports().empty());
        }
    }
}

// The replies here are well formed except for one number that the client must not pass on. A read
// of 100 bytes answered with 101 would make a caller use bytes that were never stored. The refused
// number comes back as the result's code.
TEST(RamdiskClient, TrustsNoDiskSizeBelowZeroAndNoLengthBeyondTheRequest) {
    struct Case {
        const char* name;
        std::function<client_result(connection*)> call;
        std::function<void(rd::device_reply&)> edit;
        W code;
    };
    const Case cases[] = {
        {"negative disk size",
         [](connection* c) {
             W size = 0;
             return open_disk(c, &size);
         },
         [](rd::device_reply& r) { r.open.disk_size = -1; }, -1},
        {"read done beyond the request",
         [](connection* c) {
             W done = 0;
             return read_block(c, 0, 100, destination, &done);
         },
         [](rd::device_reply& r) { r.read.done_length = 101; }, 101},
        {"write done beyond the request",
         [](connection* c) {
             W done = 0;
             return write_block(c, 0, "abc", 3, &done);
         },
         [](rd::device_reply& r) { r.write.done_length = 1024; }, 1024},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeKernel kernel;
        FakeRamdisk disk(kernel, std::string(200, 'z'));
        disk.edit_reply = [&k](size_t, const Request&, rd::device_reply& reply, W&) {
            k.edit(reply);
            return true;
        };
        connection c;
        ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
        client_result r = k.call(&c);
        EXPECT_EQ(r.status, CLIENT_BAD_REPLY);
        EXPECT_EQ(r.code, k.code);
        disconnect(&c);
    }
}

// The done length is passed on as the driver gave it, and only a positive one stores bytes.
// Reading 500 bytes at 2848 of 3000 gives 152. Starting at 3010 gives 3000 - 3010 = -10, which
// tells how far past the end the request began. A negative length is sent as it is and comes back
// unchanged.
TEST(RamdiskClient, ReadStoresOnlyTheBytesThatTheDriverRead) {
    struct Case {
        W offset;
        W length;
        W done;
    };
    const W size = 3000;
    const Case cases[] = {
        {0, 1024, 1024}, {100, 10, 10},        {size - 10, 10, 10}, {size - 152, 500, 152},
        {size, 10, 0},   {size + 10, 10, -10}, {0, 0, 0},           {0, -5, -5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.offset) + ", " + std::to_string(k.length));
        FakeKernel kernel;
        FakeRamdisk disk(kernel, rdtest::pattern(size));
        connection c;
        ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
        // The buffer is as large as a full block and filled with a marker, so a byte stored beyond
        // the done length shows up in the later comparison.
        std::string out(rd::RD_DATA_MAX, '\xEE');
        W done = 12345;
        ASSERT_EQ(read_block(&c, k.offset, k.length, out.data(), &done).status, CLIENT_OK);
        EXPECT_EQ(done, k.done);
        size_t stored = static_cast<size_t>(std::max(k.done, 0));
        // The start is held to the disk's size because substr throws for a start past the end, as
        // 3010 would be.
        EXPECT_EQ(out.substr(0, stored),
                  disk.disk.substr(std::min<size_t>(k.offset, size), stored));
        EXPECT_EQ(out.substr(stored), std::string(out.size() - stored, '\xEE'));

        ASSERT_EQ(disk.requests().size(), 1u);
        const Request& r = disk.requests()[0];
        EXPECT_EQ(r.command, rd::RD_READ);
        EXPECT_EQ(r.offset, k.offset);
        EXPECT_EQ(r.length, k.length);
        EXPECT_EQ(r.message_size, 28);
        disconnect(&c);
    }
}

// Four writes follow one another at offsets 0, 1, 1 and 1025. The empty one still makes a request,
// of 28 bytes with no data, and leaves the offset where it was. A write's message is 28 bytes plus
// its data, so the full block sends 1052.
TEST(RamdiskClient, WriteCarriesExactlyItsBytesAndAFreshHandleEachTime) {
    FakeKernel kernel;
    FakeRamdisk disk(kernel, std::string(2000, '.'));
    connection c;
    ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
    const std::string data = rdtest::pattern(1024, 3);
    const W lengths[] = {1, 0, 1024, 17};
    W offset = 0;
    for (W length : lengths) {
        W done = -99;
        ASSERT_EQ(write_block(&c, offset, data.data(), length, &done).status, CLIENT_OK);
        EXPECT_EQ(done, length);
        offset += length;
    }
    std::vector<W> handles;
    offset = 0;
    for (size_t i = 0; i < disk.requests().size(); ++i) {
        const Request& r = disk.requests()[i];
        EXPECT_EQ(r.command, rd::RD_WRITE);
        EXPECT_EQ(r.offset, offset);
        EXPECT_EQ(r.length, lengths[i]);
        EXPECT_EQ(r.message_size, 28 + lengths[i]);
        EXPECT_EQ(r.data, data.substr(0, static_cast<size_t>(lengths[i])));
        handles.push_back(r.handle);
        offset += lengths[i];
    }
    // Sorted first, because unique finds only equal neighbours.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
    // The last write starts at 1 + 0 + 1024 = 1025.
    EXPECT_EQ(disk.disk.substr(1025, 17), data.substr(0, 17));
    disconnect(&c);
}

// A driver's name too long for the text is cut, NUL-terminated inside the buffer; the
// bytes after the buffer are not touched, and the most negative code prints in full.
TEST(StatusText, IsCutAtTheBufferNeverPastIt) {
    // Both members are char arrays, so no padding lies between them and the guard begins at the
    // first byte past the text.
    struct {
        char text[STATUS_TEXT_MAX];
        char guard[16];
    } out;
    std::memset(&out, '#', sizeof out);
    const std::string name(300, 'n');
    status_text({CLIENT_SEND_FAILED, -5, 0}, name.c_str(), out.text);
    // The words before the name take 15 characters and the NUL one more, which leaves
    // STATUS_TEXT_MAX - 16 for the name.
    EXPECT_EQ(std::string(out.text), "cannot send to " + name.substr(0, STATUS_TEXT_MAX - 16));
    EXPECT_EQ(std::string(out.guard, sizeof out.guard), std::string(16, '#'));
    status_text({CLIENT_RECEIVE_FAILED, INT32_MIN, 0}, DRIVER_NAME, out.text);
    EXPECT_EQ(std::string(out.text), "no reply from driver.ramdisk (kernel error -2147483648)");
    // Success has no text, and the buffer must be emptied so that the message of the call before
    // does not remain in it.
    status_text(client_ok(), DRIVER_NAME, out.text);
    EXPECT_EQ(std::string(out.text), "");
}

// With the longest name a driver can register under and the widest numbers, every text
// fits whole: its last words are there, and it stops short of where a cut would.
TEST(StatusText, EveryTextFitsWholeWithTheLongestName) {
    // One less than the field, which leaves room for the NUL.
    const std::string name(kernlib::PORT_NAME_FIELD - 1, 'n');
    // CLIENT_NOT_FOUND appears twice because its ending depends on the code: 1 leads to advice
    // that repeats the name, another result is printed as a number. CLIENT_WRONG_HANDLE is the one
    // case that prints the third member as well, the handle that was expected.
    const struct {
        client_result result;
        std::string end;
    } cases[] = {
        {{CLIENT_NOT_FOUND, 1, 0}, "host_kernel wait " + name},
        {{CLIENT_NOT_FOUND, INT32_MIN, 0}, "(result -2147483648)"},
        {{CLIENT_NO_REPLY_PORT, 0, 0}, "no port id is free"},
        {{CLIENT_SEND_FAILED, INT32_MIN, 0}, "(kernel error -2147483648)"},
        {{CLIENT_RECEIVE_FAILED, INT32_MIN, 0}, "(kernel error -2147483648)"},
        {{CLIENT_BAD_REPLY, INT32_MIN, 0}, "(-2147483648)"},
        {{CLIENT_WRONG_HANDLE, INT32_MIN, INT32_MIN}, "where -2147483648 was expected)"},
        {{CLIENT_DEVICE_ERROR, INT32_MIN, 0}, "(error -2147483648)"},
        {{CLIENT_DRIVER_ENDED, INT32_MIN, 0}, "(kernel error -2147483648)"},
        {{CLIENT_REPLY_LOST, 0, 0}, "request is not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.status);
        char text[STATUS_TEXT_MAX];
        status_text(c.result, name.c_str(), text);
        std::string whole(text);
        // A cut text is exactly STATUS_TEXT_MAX - 1 characters long, so a whole text of that
        // length could not be told from a cut one. Hence the strict comparison.
        EXPECT_LT(whole.size(), std::size_t{STATUS_TEXT_MAX - 1});
        EXPECT_TRUE(whole.ends_with(c.end)) << whole;
    }
}

}  // namespace
