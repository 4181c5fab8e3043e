// The whole program, from libc::main to its _exit, against the fake driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake_facts.h"
#include "fake_kernel.h"
#include "fake_lowlib.h"
#include "fake_ramdisk.h"
#include "libc/lowlib.h"
#include "libc/start.h"
#include "rdclient/transfer.h"

namespace {

using fakes::FakeKernel;
using fakes::FakeLowlib;
using kernlib::ER;
using kernlib::ID;
using kernlib::W;
using rdtest::FakeRamdisk;
using rdtest::Request;
namespace fn = kernlib::fn;
namespace lowlib_fn = libc::lowlib_fn;

constexpr int STDIN = 0;
constexpr int STDOUT = 1;
constexpr int STDERR = 2;
// The id that the client's reply port gets in these tests; the find exchange has used and freed it
// by then.
constexpr ID CLIENT_PORT = 100;

constexpr int NOT_A_TERMINAL = 25;  // ENOTTY

// One run of rdclient against fakes of its own. A test constructs it, sets answers and hooks,
// calls run, and then looks at what the fakes recorded. The constructor also resets rdtest::facts,
// which lives outside the object, so a test must set facts after constructing its Program or lose
// them.
struct Program {
    // Standard error is no terminal unless a test says otherwise.
    explicit Program(std::string contents) : disk(kernel, std::move(contents)) {
        // rdclient asks for the window size of standard error; a failure with this error means
        // that it is no terminal. A later answer for fcntl takes its place.
        lowlib.answer(lowlib_fn::fcntl, -1, -NOT_A_TERMINAL);
        rdtest::facts = {};
    }

    // Runs rdclient with these arguments and returns its exit status.
    int run(std::vector<std::string> args) {
        // argv points into these strings, so the program name goes in first and args is not
        // changed once argv is filled.
        args.insert(args.begin(), "rdclient");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        // The end of the program arrives as an exception, which carries the status out of whatever
        // depth it was reached at.
        try {
            libc::main(static_cast<int>(args.size()), argv.data(), envp);
        } catch (const fakes::ProgramExited& exited) {
            return exited.status;
        }
        ADD_FAILURE() << "main returned instead of ending the task with its status";
        return 0;
    }

    // The commands that the driver took, in order. A send that send_result refused is missing
    // here, while one whose reply was lost or edited is present.
    std::vector<W> commands() const {
        std::vector<W> found;
        for (const Request& r : disk.requests()) {
            found.push_back(r.command);
        }
        return found;
    }

    // How often the reply port was deleted, leaving out the find exchange's own deletion at the
    // front. A plain run deletes 100 and 100, which counts 1; a second find made while the reply
    // port lives uses 101, so 100, 101, 100 counts 1 as well. With no deletion at all there is no
    // first one to step over.
    size_t client_port_deletions() const {
        std::vector<ID> deleted = disk.deleted_ports();
        // The port manager's first exchange made and deleted the same id first; later
        // exchanges use the next one.
        return deleted.empty() ? 0
                               : static_cast<size_t>(
                                     std::count(deleted.begin() + 1, deleted.end(), CLIENT_PORT));
    }

    // disk must come after kernel: members are built in this order, and the disk registers its
    // handlers with the kernel as it is built.
    FakeKernel kernel;
    FakeLowlib lowlib;
    FakeRamdisk disk;
};

const W OPEN = rd::RD_OPEN;
const W CLOSE = rd::RD_CLOSE;
const W READ = rd::RD_READ;
const W WRITE = rd::RD_WRITE;

// Compares the list of writes, not the joined text, so the number and its newline must leave in a
// single write. An empty set of live ports would also fit a port that was never made, which is why
// the deletion is counted too.
TEST(Program, SizePrintsTheDiskSizeAlone) {
    Program p(std::string(2097152, '\0'));
    EXPECT_EQ(p.run({"size"}), 0);
    EXPECT_EQ(p.lowlib.writes(STDOUT), std::vector<std::string>{"2097152\n"});
    EXPECT_EQ(p.lowlib.written(STDERR), "");
    EXPECT_EQ(p.commands(), (std::vector<W>{OPEN, CLOSE}));
    EXPECT_TRUE(p.disk.live_ports().empty());
    EXPECT_EQ(p.client_port_deletions(), 1u);
}

// Runs the commands that move data where the whole transfer fits on the disk, and compares the
// bytes at both ends as well as the requests sent. A request carries at most 1024 bytes, so 2500
// bytes take three: 1024, 1024 and 452.
TEST(Program, MovesBytesBetweenTheDiskAndItsStandardStreamsOrAFile) {
    const W size = 3000;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;  // standard input, or the file's contents
        const char* file;   // the path opened, or nullptr
        std::vector<W> commands;
        W offset;  // where the bytes on the disk are compared
        W length;
        bool reading;
    };
    // Another seed than the disk's, so that a write that stored nothing shows: at offset 100 the
    // disk holds 107 where this begins with 28.
    const std::string input = rdtest::pattern(2500, 4);
    // A length of 0 still opens and closes the disk but sends no request between. The ranges end
    // within the 3000 bytes, some exactly at the end: 0x1f4 is 500, and 500 + 2500 is 3000.
    const Case cases[] = {
        {"read",
         {"read", "100", "2500"},
         "",
         nullptr,
         {OPEN, READ, READ, READ, CLOSE},
         100,
         2500,
         true},
        {"read in hex", {"read", "0x10", "0X10"}, "", nullptr, {OPEN, READ, CLOSE}, 16, 16, true},
        {"read up to the end",
         {"read", "2000", "1000"},
         "",
         nullptr,
         {OPEN, READ, CLOSE},
         2000,
         1000,
         true},
        {"read of nothing", {"read", "5", "0"}, "", nullptr, {OPEN, CLOSE}, 5, 0, true},
        {"dump", {"dump"}, "", nullptr, {OPEN, READ, READ, READ, CLOSE}, 0, size, true},
        {"write from standard input",
         {"write", "100"},
         input,
         nullptr,
         {OPEN, WRITE, WRITE, WRITE, CLOSE},
         100,
         2500,
         false},
        {"write from -",
         {"write", "100", "-"},
         input,
         nullptr,
         {OPEN, WRITE, WRITE, WRITE, CLOSE},
         100,
         2500,
         false},
        {"write from a file",
         {"write", "0x1f4", "part.bin"},
         input,
         "part.bin",
         {OPEN, WRITE, WRITE, WRITE, CLOSE},
         500,
         2500,
         false},
        {"write of nothing", {"write", "9"}, "", nullptr, {OPEN, CLOSE}, 9, 0, false},
        {"load",
         {"load", "disk.img"},
         input,
         "disk.img",
         {OPEN, WRITE, WRITE, WRITE, CLOSE},
         0,
         2500,
         false},
        {"load from standard input",
         {"load", "-"},
         input,
         nullptr,
         {OPEN, WRITE, WRITE, WRITE, CLOSE},
         0,
         2500,
         false},
        {"read with suffixes",
         {"read", "1K", "1KiB"},
         "",
         nullptr,
         {OPEN, READ, CLOSE},
         1024,
         1024,
         true},
        {"options before, between and after",
         {"-q", "read", "--progress", "0x10", "--quiet", "20"},
         "",
         nullptr,
         {OPEN, READ, CLOSE},
         16,
         20,
         true},
        {"a file named like an option after --",
         {"write", "--", "7", "-q"},
         input,
         "-q",
         {OPEN, WRITE, WRITE, WRITE, CLOSE},
         7,
         2500,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Program p(rdtest::pattern(static_cast<size_t>(size), 1));
        // Copied first, since a write changes the disk in place.
        const std::string before = p.disk.disk;
        const int file_fd = 5;
        if (k.file != nullptr) {
            p.lowlib.answer(lowlib_fn::open, file_fd);
            p.lowlib.answer(lowlib_fn::close, 0);
        }
        p.lowlib.provide_input(k.file != nullptr ? file_fd : STDIN, k.input);

        EXPECT_EQ(p.run(k.args), 0);
        EXPECT_EQ(p.lowlib.written(STDERR), "");
        EXPECT_EQ(p.commands(), k.commands);
        size_t offset = static_cast<size_t>(k.offset);
        size_t length = static_cast<size_t>(k.length);
        if (k.reading) {
            EXPECT_TRUE(
                rdtest::same_bytes(p.lowlib.written(STDOUT), before.substr(offset, length)));
            EXPECT_EQ(p.disk.disk, before);
        } else {
            EXPECT_EQ(p.lowlib.written(STDOUT), "");
            std::string expected = before;
            // The input replaces as many bytes as it has, so the disk keeps its size, and the
            // bytes on both sides of the range are compared too.
            expected.replace(offset, length, k.input);
            EXPECT_TRUE(rdtest::same_bytes(p.disk.disk, expected));
        }
        if (k.file != nullptr) {
            auto opens = p.lowlib.calls_of(lowlib_fn::open);
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_EQ(opens[0].bytes, k.file);
            EXPECT_EQ(opens[0].words[2], 0);  // read only
            auto closes = p.lowlib.calls_of(lowlib_fn::close);
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].words[0], file_fd);
        }
        EXPECT_TRUE(p.disk.live_ports().empty());
    }
}

// Two things cut a transfer here: the driver's own cut at the end of the disk, and a reply edited
// to a smaller done_length. Either way the client must report how far it got, exit with 1 and
// still close the disk.
TEST(Program, ACutRequestIsReportedOnStandardErrorWithAFailingStatus) {
    const W size = 3000;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        W short_request;  // the device request whose done_length is cut to short_done, or -1
        W short_done;
        std::string message;
        size_t output;  // bytes on standard output, from the offset asked
    };
    // On a disk of 3000 bytes a read at 2848 leaves 152, and a write at 1000 stores 2000 of its
    // 2500. In the case answered short, request 2 is the second read, as 0 is the open; 1024 + 24
    // is 1048, and 100 + 1048 gives the reported end of 1148. For a start at 4000 the driver's cut
    // is -1000, which must come out as 0 bytes.
    const Case cases[] = {
        {"read past the end",
         {"read", "2848", "500"},
         -1,
         0,
         "rdclient: read cut at the end of the disk (offset 3000): 152 of 500 bytes read\n",
         152},
        {"read at the end",
         {"read", "3000", "1"},
         -1,
         0,
         "rdclient: read cut at the end of the disk (offset 3000): 0 of 1 bytes read\n",
         0},
        {"read beyond the end",
         {"read", "4000", "10"},
         -1,
         0,
         "rdclient: read cut at the end of the disk (offset 3000): 0 of 10 bytes read\n",
         0},
        {"read answered short",
         {"read", "100", "2500"},
         2,
         24,
         "rdclient: read cut at the end of the disk (offset 1148): 1048 of 2500 bytes read\n",
         1048},
        {"write past the end",
         {"write", "1000"},
         -1,
         0,
         "rdclient: write cut at the end of the disk (offset 3000): 2000 bytes stored from offset "
         "1000, the rest of the input not\n",
         0},
        {"read at the largest offset, where no request can go",
         {"read", "2147483647", "1"},
         -1,
         0,
         "rdclient: read cut at the end of the disk (offset 3000): 0 of 1 bytes read\n",
         0},
        {"write at the largest offset",
         {"write", "2147483647"},
         -1,
         0,
         "rdclient: write cut at the end of the disk (offset 3000): 0 bytes stored from offset "
         "2147483647, the rest of the input not\n",
         0},
        {"write beyond the end",
         {"write", "5000"},
         -1,
         0,
         "rdclient: write cut at the end of the disk (offset 3000): 0 bytes stored from offset "
         "5000, the rest of the input not\n",
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Program p(rdtest::pattern(static_cast<size_t>(size), 1));
        const std::string before = p.disk.disk;
        p.lowlib.provide_input(STDIN, rdtest::pattern(2500, 6));
        if (k.short_request >= 0) {
            // Changes the length and leaves the size of the reply, so that the client sees a
            // well-formed short answer, not a malformed one. k outlives p, so the reference holds
            // for the whole run.
            p.disk.edit_reply = [&k](size_t index, const Request& r, rd::device_reply& reply, W&) {
                if (static_cast<W>(index) == k.short_request) {
                    (r.command == READ ? reply.read.done_length : reply.write.done_length) =
                        k.short_done;
                }
                return true;
            };
        }
        EXPECT_EQ(p.run(k.args), 1);
        EXPECT_EQ(p.lowlib.written(STDERR), k.message);
        // substr throws for a start past the end, so offsets 4000 and 2147483647 are brought down
        // to 3000, where it gives an empty string.
        size_t offset = std::min(static_cast<size_t>(std::stoi(k.args[1])), before.size());
        if (k.args[0] == "read") {
            EXPECT_TRUE(
                rdtest::same_bytes(p.lowlib.written(STDOUT), before.substr(offset, k.output)));
        } else {
            EXPECT_EQ(p.lowlib.written(STDOUT), "");
        }
        EXPECT_EQ(p.commands().back(), CLOSE);  // the exchange itself still works
        EXPECT_TRUE(p.disk.live_ports().empty());
    }
}

// The client must go by the port as well as by the result: the last case reports result 0 with
// port 0 and still counts as not found.
TEST(Program, ADriverThatIsNotThereIsReportedAndNothingIsSent) {
    struct Case {
        W find_result;
        ID found_port;
        std::string message;
    };
    const Case cases[] = {
        {3, 0,
         "rdclient: cannot find driver.ramdisk: the port manager gives no port for it (result "
         "3)\n"},
        {5, 0,
         "rdclient: cannot find driver.ramdisk: the port manager gives no port for it (result "
         "5)\n"},
        {0, 0,
         "rdclient: cannot find driver.ramdisk: the port manager gives no port for it (result "
         "0)\n"},
    };
    for (const Case& k : cases) {
        for (const char* command : {"size", "dump"}) {
            SCOPED_TRACE(std::string(command) + ", result " + std::to_string(k.find_result));
            Program p("disk");
            p.disk.find_result = k.find_result;
            p.disk.found_port = k.found_port;
            EXPECT_EQ(p.run({command}), 1);
            EXPECT_EQ(p.lowlib.written(STDERR), k.message);
            EXPECT_EQ(p.lowlib.written(STDOUT), "");
            EXPECT_TRUE(p.disk.requests().empty());
            EXPECT_TRUE(p.disk.live_ports().empty());
            // The find exchange's own deletion is not counted, so 0 means that no reply port was
            // made after it failed.
            EXPECT_EQ(p.client_port_deletions(), 0u);
        }
    }
}

// Sets up one course of the exchange per case, most of them broken at some point, and checks that
// the reply port is gone afterwards. The index given to a hook counts the device requests: 0 is
// the open, 1 the request after it, which for size is the close.
TEST(Program, TheReplyPortIsDeletedOnEveryPath) {
    using Setup = std::function<void(Program&)>;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Setup setup;
        int status;
        std::string message;  // standard error; "" for none
        std::vector<W> commands;
    };
    // Makes a Setup that refuses the send numbered at, so the driver does not record it and the
    // expected commands stop before it. The values are captured by copy, as the hook outlives this
    // call.
    auto fail_send = [](size_t at, ER code) {
        return [at, code](Program& p) {
            p.disk.send_result = [at, code](size_t i) { return i == at ? code : kernlib::E_OK; };
        };
    };
    // Here the driver takes and carries out the request, and it is the receive of its reply that
    // fails, so the request is among the expected commands.
    auto fail_receive = [](size_t at, ER code) {
        return [at, code](Program& p) {
            p.disk.receive_result = [at, code](size_t i) { return i == at ? code : kernlib::E_OK; };
        };
    };
    // Passes one reply to change and lets the others through as built. The edited reply is still
    // sent, since the hook returns true.
    auto edit = [](size_t at, std::function<void(rd::device_reply&, W&)> change) {
        return [at, change](Program& p) {
            p.disk.edit_reply = [at, change](size_t i, const Request&, rd::device_reply& r, W& n) {
                if (i == at) {
                    change(r, n);
                }
                return true;
            };
        };
    };
    // Requests go out before the replies to earlier ones are read, so a failure in the first reply
    // of a 2000 byte transfer still leaves two READ or WRITE behind the OPEN. When the exchange
    // itself breaks, by a kernel error, a malformed reply or a refusal, no CLOSE follows; after a
    // cut, or when the input or output fails, it does. The failing input has 1030 bytes: the full
    // block of 1024 is written, and the 6 left over are not sent.
    const Case cases[] = {
        {"size", {"size"}, nullptr, 0, "", {OPEN, CLOSE}},
        {"read", {"read", "0", "2000"}, nullptr, 0, "", {OPEN, READ, READ, CLOSE}},
        {"write", {"write", "0"}, nullptr, 0, "", {OPEN, WRITE, WRITE, CLOSE}},
        {"read cut",
         {"read", "2000", "2000"},
         nullptr,
         1,
         "rdclient: read cut at the end of the disk (offset 3000): 1000 of 2000 bytes read\n",
         {OPEN, READ, READ, CLOSE}},  // the second was sent before the first was answered
        {"open not sent",
         {"size"},
         fail_send(0, kernlib::E_PAR),
         1,
         "rdclient: cannot send to driver.ramdisk (kernel error -33)\n",
         {}},
        {"the driver gone before the open",
         {"size"},
         fail_send(0, kernlib::E_NOEXS),
         1,
         "rdclient: driver.ramdisk ended before it took the request (kernel error -52)\n",
         {}},
        {"read not sent",
         {"read", "0", "2000"},
         fail_send(2, kernlib::E_DLT),
         1,
         "rdclient: driver.ramdisk ended before it took the request (kernel error -81)\n",
         {OPEN, READ}},
        {"the driver gone before it answered a read",
         {"read", "0", "2000"},
         [](Program& p) {
             p.disk.edit_reply = [&p](size_t i, const Request&, rd::device_reply&, W&) {
                 if (i == 1) {
                     p.disk.find_result = 1;  // its name went with it
                 }
                 return i != 1;
             };
         },
         1,
         "rdclient: driver.ramdisk ended before it answered; whether it carried out the last "
         "request is not known\n",
         {OPEN, READ, READ}},
        {"no reply to a write",
         {"write", "0"},
         fail_receive(1, kernlib::E_DLT),
         1,
         "rdclient: no reply from driver.ramdisk (kernel error -81)\n",
         {OPEN, WRITE, WRITE}},
        {"no reply to the close",
         {"size"},
         fail_receive(1, kernlib::E_PAR),
         1,
         "rdclient: no reply from driver.ramdisk (kernel error -33)\n",
         {OPEN, CLOSE}},
        {"short reply to the open",
         {"dump"},
         edit(0, [](rd::device_reply&, W& n) { n = 36; }),
         1,
         "rdclient: malformed reply from driver.ramdisk (36)\n",
         {OPEN}},
        {"a read answered out of order",
         {"read", "0", "2000"},
         [](Program& p) {
             // Swaps the handles of the two reads, which go out as 2 and 3, so the reply that
             // arrives first names the second block.
             p.disk.edit_reply = [](size_t i, const Request&, rd::device_reply& r, W&) {
                 if (i == 1 || i == 2) {
                     r.read.handle = i == 1 ? 3 : 2;  // the second block's first
                 }
                 return true;
             };
         },
         1,
         "rdclient: malformed reply from driver.ramdisk (handle 3 where 2 was expected)\n",
         {OPEN, READ, READ}},
        {"a read answered with a handle never sent",
         {"read", "0", "10"},
         edit(1, [](rd::device_reply& r, W&) { r.read.handle += 10; }),
         1,
         "rdclient: malformed reply from driver.ramdisk (handle 12 where 2 was expected)\n",
         {OPEN, READ}},
        {"a read inside the disk answered with a negative length",
         {"read", "0", "10"},
         edit(1, [](rd::device_reply& r, W&) { r.read.done_length = -3; }),
         1,
         "rdclient: malformed reply from driver.ramdisk (-3)\n",
         {OPEN, READ}},
        {"a write inside the disk answered with a negative length",
         {"write", "100"},
         edit(1, [](rd::device_reply& r, W&) { r.write.done_length = -3; }),
         1,
         "rdclient: malformed reply from driver.ramdisk (-3)\n",
         {OPEN, WRITE, WRITE}},
        {"open refused",
         {"dump"},
         edit(0, [](rd::device_reply& r, W&) { r.open.error = -17; }),
         1,
         "rdclient: driver.ramdisk refused the request (error -17)\n",
         {OPEN}},
        {"read refused",
         {"read", "0", "10"},
         edit(1, [](rd::device_reply& r, W&) { r.read.error_detail = -5; }),
         1,
         "rdclient: driver.ramdisk refused the request (error -5)\n",
         {OPEN, READ}},
        {"close refused",
         {"size"},
         edit(1, [](rd::device_reply& r, W&) { r.status.error = -17; }),
         1,
         "rdclient: driver.ramdisk refused the request (error -17)\n",
         {OPEN, CLOSE}},
        {"output fails",
         {"dump"},
         [](Program& p) {
             // A write elsewhere reports its full count, words[2], so the message about the
             // failure still reaches standard error.
             p.lowlib.answer_with(lowlib_fn::write, [](int* words) {
                 if (words[0] != STDOUT) {
                     return words[2];
                 }
                 FakeLowlib::set_error_word(-32);
                 return -1;
             });
         },
         1,
         "rdclient: cannot write to standard output: Broken pipe\n",
         {OPEN, READ, READ, READ, CLOSE}},
        {"input fails",
         {"write", "0"},
         [](Program& p) { p.lowlib.provide_input(STDIN, std::string(1030, 'x'), -1, -5); },
         1,
         "rdclient: cannot read the input after 1024 bytes: Input/output error\n",
         {OPEN, WRITE, CLOSE}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Program p(rdtest::pattern(3000));
        p.lowlib.provide_input(STDIN, rdtest::pattern(2000));
        // Comes after the default input, so that a case can put its own in its place.
        if (k.setup) {
            k.setup(p);
        }
        EXPECT_EQ(p.run(k.args), k.status);
        EXPECT_EQ(p.lowlib.written(STDERR), k.message);
        EXPECT_EQ(p.commands(), k.commands);
        EXPECT_TRUE(p.disk.live_ports().empty());
        // No port left alive rules out a leak; a count of exactly 1 rules out a second deletion
        // and a run that never made the port.
        EXPECT_EQ(p.client_port_deletions(), 1u);
    }
}

// With the allowance used up, the fake refuses further ids as if they were taken, and the client
// must give up instead of trying for ever. Nor may it delete a port that it did not get.
TEST(Program, NoReplyPortMeansNoRequest) {
    Program p("disk");
    p.disk.creatable = 1;  // the port manager's exchange takes the only one
    EXPECT_EQ(p.run({"size"}), 1);
    EXPECT_EQ(p.lowlib.written(STDERR), "rdclient: cannot make a reply port: no port id is free\n");
    EXPECT_TRUE(p.disk.requests().empty());
    EXPECT_TRUE(p.disk.live_ports().empty());
    EXPECT_EQ(p.client_port_deletions(), 0u);
}

// Exit status 2 sets a mistake in the command line apart from a failure while running, which gives
// 1. The kernel's own list of calls is checked, so even a search for the driver would show.
TEST(Program, BadUsageIsRefusedBeforeAnyKernelCall) {
    // One line naming the mistake, then where to read more; never the whole usage.
    const std::string try_help = "Try 'rdclient --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const std::string not_a_number =
        " (decimal, or hexadecimal after 0x, with K, M or G for powers of 1024)\n";
    // Some rows depend on how arguments are sorted before they are read. A -1 in the place of a
    // number counts as a bad number, not as an unknown option; letters after one dash are not
    // split, so -qh is unknown as a whole; after -- even -q is a command name. 2G is 2147483648,
    // one more than the largest offset.
    const Case cases[] = {
        {{}, "rdclient: no command given\n"},
        {{"frobnicate"}, "rdclient: unknown command: frobnicate\n"},
        {{"READ", "0", "1"}, "rdclient: unknown command: READ\n"},
        {{""}, "rdclient: unknown command: \n"},
        {{"size", "0"}, "rdclient: wrong number of arguments for size\n"},
        {{"dump", "all"}, "rdclient: wrong number of arguments for dump\n"},
        {{"read", "1"}, "rdclient: wrong number of arguments for read\n"},
        {{"read", "1", "2", "3"}, "rdclient: wrong number of arguments for read\n"},
        {{"write"}, "rdclient: wrong number of arguments for write\n"},
        {{"write", "0", "a", "b"}, "rdclient: wrong number of arguments for write\n"},
        {{"load"}, "rdclient: wrong number of arguments for load\n"},
        {{"load", "a", "b"}, "rdclient: wrong number of arguments for load\n"},
        {{"read", "12x", "5"}, "rdclient: not a number: 12x" + not_a_number},
        {{"read", "0", "-1"}, "rdclient: not a number: -1" + not_a_number},
        {{"read", "0", "2147483648"},
         "rdclient: number too large: 2147483648 (at most 2147483647)\n"},
        {{"read", "2G", "1"}, "rdclient: number too large: 2G (at most 2147483647)\n"},
        {{"write", "1kb"}, "rdclient: not a number: 1kb" + not_a_number},
        {{"-x", "size"}, "rdclient: unknown option: -x\n"},
        {{"size", "--quite"}, "rdclient: unknown option: --quite\n"},
        {{"-qh", "size"}, "rdclient: unknown option: -qh\n"},
        {{"--", "-q"}, "rdclient: unknown command: -q\n"},
        {{"-q"}, "rdclient: no command given\n"},
        {{"load", "-", "-"}, "rdclient: wrong number of arguments for load\n"},
        {{"write", "", "f"}, "rdclient: not a number: " + not_a_number},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.first_line);
        Program p("disk");
        EXPECT_EQ(p.run(k.args), 2);
        EXPECT_EQ(p.lowlib.written(STDERR), k.first_line + try_help);
        EXPECT_EQ(p.lowlib.written(STDOUT), "");
        EXPECT_TRUE(p.kernel.calls().empty());
    }
}

// Calls main directly, since Program::run puts a program name in front. With argc 0 even argv[0]
// is null, and the client must not read a name from it.
TEST(Program, NoArgumentsAtAllIsBadUsageToo) {
    Program p("disk");
    char* argv[] = {nullptr};
    char* envp[] = {nullptr};
    // Differs from the expected 2, so that a main that returns instead of exiting fails the test.
    int status = 0;
    try {
        libc::main(0, argv, envp);
    } catch (const fakes::ProgramExited& exited) {
        status = exited.status;
    }
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(p.kernel.calls().empty());
}

// The input is opened before the exchange starts, so a missing file costs no kernel call and
// leaves the disk untouched.
TEST(Program, AnInputThatCannotBeOpenedIsReportedBeforeTheDriverIsSought) {
    for (const char* command : {"write", "load"}) {
        SCOPED_TRACE(command);
        Program p("disk");
        p.lowlib.answer(lowlib_fn::open, -1, -2);
        std::vector<std::string> args = {command, "missing.img"};
        // write takes its offset before the file, which gives write 0 missing.img; load takes the
        // file alone.
        if (std::string(command) == "write") {
            args.insert(args.begin() + 1, "0");
        }
        EXPECT_EQ(p.run(args), 1);  // not a mistake of the command line
        EXPECT_EQ(p.lowlib.written(STDERR),
                  "rdclient: cannot open missing.img: No such file or directory\n");
        EXPECT_TRUE(p.kernel.calls().empty());
    }
}

// A request for help wins over the rest of the line: over the missing arguments of read and over a
// command that does not exist.
TEST(Program, HelpGoesToStandardOutput) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"help"}, {"--help"}, {"-h"}, {"read", "--help"}, {"nonsense", "-h", "x"}}) {
        SCOPED_TRACE(args[0]);
        Program p("disk");
        EXPECT_EQ(p.run(args), 0);
        std::string out = p.lowlib.written(STDOUT);
        // Looks for pieces of the text, so that the wording and layout around them may change.
        for (const char* command :
             {"size", "read OFFSET LENGTH", "write OFFSET [FILE]", "load FILE", "dump", "help"}) {
            EXPECT_NE(out.find(std::string("rdclient ") + command), std::string::npos) << command;
        }
        for (const char* option : {"-h, --help", "--version", "-q, --quiet", "--progress"}) {
            EXPECT_NE(out.find(option), std::string::npos) << option;
        }
        EXPECT_EQ(p.lowlib.written(STDERR), "");
        EXPECT_TRUE(p.kernel.calls().empty());
    }
}

TEST(Program, VersionGoesToStandardOutput) {
    Program p("disk");
    EXPECT_EQ(p.run({"--version"}), 0);
    EXPECT_EQ(p.lowlib.written(STDOUT), std::string("rdclient ") + ITRON_VERSION + "\n");
    EXPECT_EQ(p.lowlib.written(STDERR), "");
    EXPECT_TRUE(p.kernel.calls().empty());
}

// A failed write to standard output must turn into status 1 and one message, even for help and
// version, which do no exchange. Where the disk was opened, the close still goes out.
TEST(Program, AnOutputThatCannotBeWrittenIsAFailureSaidOnStandardError) {
    constexpr int NO_SPACE = 28;  // ENOSPC, as on /dev/full
    struct Case {
        std::vector<std::string> args;
        std::vector<W> commands;
    };
    const Case cases[] = {
        {{"size"}, {OPEN, CLOSE}},
        {{"help"}, {}},
        {{"--help"}, {}},
        {{"--version"}, {}},
        {{"read", "0", "10"}, {OPEN, READ, CLOSE}},
        {{"dump"}, {OPEN, READ, READ, READ, CLOSE}},  // all three in flight at once
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0]);
        Program p(rdtest::pattern(3000));
        p.lowlib.answer_with(lowlib_fn::write, [](int* words) {
            if (words[0] != STDOUT) {
                return words[2];
            }
            FakeLowlib::set_error_word(-NO_SPACE);
            return -1;
        });
        EXPECT_EQ(p.run(k.args), 1);
        EXPECT_EQ(p.lowlib.written(STDERR),
                  "rdclient: cannot write to standard output: No space left on device\n");
        EXPECT_EQ(p.commands(), k.commands);
        EXPECT_TRUE(p.disk.live_ports().empty());
    }
}

// The transfer passes one PROGRESS_STEP and ends 1000 bytes later, so exactly one line is due and
// none for the end. Standard output is compared with the disk, since a progress line mixed into it
// would spoil the dump.
TEST(Program, ALongDumpShowsItsProgressOnStandardErrorOnly) {
    const W size = rdclient::PROGRESS_STEP + 1000;
    Program p(rdtest::pattern(static_cast<size_t>(size), 8));
    EXPECT_EQ(p.run({"--progress", "dump"}), 0);
    EXPECT_EQ(p.lowlib.writes(STDERR),
              std::vector<std::string>{"rdclient: " + std::to_string(rdclient::PROGRESS_STEP) +
                                       " of " + std::to_string(size) + " bytes\n"});
    EXPECT_TRUE(rdtest::same_bytes(p.lowlib.written(STDOUT), p.disk.disk));
}

// The line that a terminal shows, redrawn in place: "\r", the total where it is known,
// the rate where there is a clock, the rest of the line cleared, and no newline until
// the end.
std::string redrawn(W moved, W total, const std::string& rate = "") {
    std::string line = "\rrdclient: " + std::to_string(moved);
    if (total >= 0) {
        // Multiplied in 64 bits, as moved * 100 overflows 32 bits beyond 21474836 bytes; the
        // division rounds down. 262144 of 409600 gives 64. A total of 0 must not come here.
        long long percent = static_cast<long long>(moved) * 100 / total;
        line += " of " + std::to_string(total) + " bytes (" + std::to_string(percent) + "%)";
    } else {
        line += " bytes";
    }
    return line + rate + "\x1b[K";
}

// Covers three outcomes: nothing, a plain line per PROGRESS_STEP, and a line redrawn per
// REDRAW_STEP. Redrawing is the default on a terminal and silence elsewhere; --progress asks for
// plain lines in both places, -q for silence, and the later of the two counts.
TEST(Program, ProgressFollowsTheOptionsAndWhetherStandardErrorIsATerminal) {
    const W size = rdclient::PROGRESS_STEP + 1000;
    const W step = rdclient::REDRAW_STEP;
    const std::string step_line = "rdclient: " + std::to_string(rdclient::PROGRESS_STEP);
    // Every redrawn line of a transfer of size bytes; the last one's rate counts the 1000
    // bytes after the last step at the time of one step more.
    auto redrawn_lines = [&](W total, const std::string& rate, const std::string& last_rate) {
        std::vector<std::string> lines;
        // One line per full step, then one for the remaining 1000 bytes, which alone ends with a
        // newline.
        for (W moved = step; moved <= size; moved += step) {
            lines.push_back(redrawn(moved, total, rate));
        }
        lines.push_back(redrawn(size, total, last_rate) + "\n");
        return lines;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool terminal;
        std::vector<std::string> lines;
        W bytes_left = -1;  // what the platform says of the input
        W clock_ms = -1;    // the platform's clock at the start, and its step per look
        W clock_step_ms = 0;
    };
    // Where the size of the input is not known, the total is -1 and the line has no percentage.
    // 256 KiB in 100 ms is 2560 KiB/s, shown as 2.5 MiB/s; the last line is slower because its
    // 1000 bytes take a clock step too. The wrapping clock starts 150 ms below the largest value
    // and passes it on the second step of 100, yet the rates must equal those of the plain case.
    // When no time has passed there is nothing to divide by, and the rate is left out.
    const Case cases[] = {
        {"dump, not a terminal", {"dump"}, false, {}},
        {"dump on a terminal", {"dump"}, true, redrawn_lines(size, "", "")},
        {"write on a terminal", {"write", "0"}, true, redrawn_lines(-1, "", "")},
        {"write of a regular file on a terminal",
         {"write", "0"},
         true,
         redrawn_lines(size, "", ""),
         size},
        {"load of a regular file, --progress",
         {"--progress", "load", "-"},
         false,
         {step_line + " of " + std::to_string(size) + " bytes\n"},
         size},
        {"write, not a terminal", {"write", "0"}, false, {}},
        {"write, not a terminal, --progress",
         {"write", "0", "--progress"},
         false,
         {step_line + " bytes\n"}},
        {"--progress on a terminal",
         {"--progress", "dump"},
         true,
         {step_line + " of " + std::to_string(size) + " bytes\n"}},
        {"-q", {"-q", "dump"}, false, {}},
        {"--quiet on a terminal", {"dump", "--quiet"}, true, {}},
        {"the last of -q and --progress",
         {"-q", "--progress", "dump"},
         false,
         {step_line + " of " + std::to_string(size) + " bytes\n"}},
        {"the last of --progress and -q", {"--progress", "-q", "dump"}, false, {}},
        {"shorter than a redraw step", {"read", "0", std::to_string(step - 1)}, true, {}},
        // 256 KiB each 100 ms, and each 1000 ms; the clock may wrap meanwhile.
        {"the rate in MiB/s",
         {"dump"},
         true,
         redrawn_lines(size, ", 2.5 MiB/s", ", 2.3 MiB/s"),
         -1,
         5000,
         100},
        {"the rate in KiB/s",
         {"dump"},
         true,
         redrawn_lines(size, ", 256 KiB/s", ", 240 KiB/s"),
         -1,
         0,
         1000},
        {"the rate as the clock wraps",
         {"dump"},
         true,
         redrawn_lines(size, ", 2.5 MiB/s", ", 2.3 MiB/s"),
         -1,
         0x7FFFFFFF - 150,
         100},
        {"no rate while no time has passed", {"dump"}, true, redrawn_lines(size, "", ""), -1, 7, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Program p(rdtest::pattern(static_cast<size_t>(size), 8));
        if (k.terminal) {
            p.lowlib.answer(lowlib_fn::fcntl, 0);
        }
        // Set after p is made, because its constructor resets the facts.
        rdtest::facts.bytes_left = k.bytes_left;
        rdtest::facts.clock_ms = k.clock_ms;
        rdtest::facts.clock_step_ms = k.clock_step_ms;
        p.lowlib.provide_input(STDIN, rdtest::pattern(static_cast<size_t>(size), 9));
        EXPECT_EQ(p.run(k.args), 0);
        EXPECT_EQ(p.lowlib.writes(STDERR), k.lines);
        for (const fakes::LowlibCall& c : p.lowlib.calls_of(lowlib_fn::fcntl)) {
            EXPECT_EQ(c.words[0], STDERR);
            EXPECT_EQ(c.words[1], libc::FCNTL_GET_WINSIZE);
        }
        // In this table an argument list ending so belongs to a command that reads standard input,
        // and the size must have been asked of that descriptor.
        if (k.args.back() == "-" || k.args.back() == "0") {
            EXPECT_EQ(rdtest::facts.bytes_left_asked_for, STDIN) << "the size of another input";
        }
    }
}

// The disk has 300 KiB where 400 KiB are asked, so the read draws one line at 256 KiB, 64%, and a
// last one at 300 KiB, 75%, measured against the length asked. The last one must carry its newline
// although the transfer fell short, or the error message would be written onto the same line.
TEST(Program, ARedrawnLineIsEndedBeforeTheMessageThatFollowsIt) {
    const W size = 300 << 10;
    Program p(rdtest::pattern(static_cast<size_t>(size), 8));
    p.lowlib.answer(lowlib_fn::fcntl, 0);
    EXPECT_EQ(p.run({"read", "0", "400K"}), 1);
    EXPECT_EQ(p.lowlib.writes(STDERR),
              (std::vector<std::string>{
                  redrawn(rdclient::REDRAW_STEP, 400 << 10), redrawn(size, 400 << 10) + "\n",
                  "rdclient: read cut at the end of the disk (offset 307200): 307200 of 409600 "
                  "bytes read\n"}));
}

}  // namespace
