// Message buffers through a real kernel, between real task processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_kernel/protocol.h"
#include "support/task_process.h"

namespace {

using support::code;
using support::hex;
using support::KernelDir;
using support::TaskProcess;
namespace hk = host_kernel;

// Keeps the result code alone. Without a space, find gives npos and substr returns the whole
// answer, so this serves both a send's bare code and a failed receive's code followed by " -1 -".
std::string first_word(const std::string& answer) { return answer.substr(0, answer.find(' ')); }
// The answer expected from a successful receive: result 0, the byte count, then the bytes in hex,
// so "abc" gives "0 3 " and its hex.
std::string received(const std::string& bytes) {
    return "0 " + std::to_string(bytes.size()) + " " + hex(bytes);
}
// Only builds the command text; nothing is sent here. The size is taken from the bytes, so the two
// agree; EachErrorInItsOrder writes its commands by hand where they must not. A tsnd still needs
// its time-out appended.
std::string send(const char* call, int port, const std::string& bytes) {
    return std::string(call) + " " + std::to_string(port) + " " + std::to_string(bytes.size()) +
           " " + hex(bytes);
}

// GoogleTest makes a new fixture for each test, so each has a kernel and directory of its own and
// can use id 100 again.
class Buffers : public ::testing::Test {
  protected:
    void SetUp() override { dir.start(); }
    KernelDir dir;
};

TEST_F(Buffers, WithBufferSizeZeroAMessagePassesOnlyToAReceiver) {
    TaskProcess a(dir), b(dir);
    // The arguments are the id, the buffer size in bytes and the largest message allowed.
    ASSERT_EQ(a.call("cre_mbf 100 0 64"), "0");

    // Nobody receives: a polling send is refused and leaves nothing behind.
    EXPECT_EQ(b.call(send("psnd", 100, "early")), code(kernlib::E_TMOUT));
    // Finding nothing proves that the refused send was not queued. A failed receive reports size
    // -1 and "-" in place of bytes.
    EXPECT_EQ(a.call("prcv 100 64"), code(kernlib::E_TMOUT) + " -1 -");

    // The sender waits until a receiver comes.
    b.send(send("snd", 100, "hello"));
    // TaskProcess::send does not wait for the answer, so without this the receiver might come
    // first and the test would exercise the other order.
    dir.wait_for_task(b.id(), "waits snd_mbf on mbf 100");
    EXPECT_EQ(a.call("rcv 100 64"), received("hello"));
    // The sender's answer is collected only here, after the receive that let its call finish.
    EXPECT_EQ(b.receive(), "0");

    // The receiver waits until a sender comes; the send returns at once.
    a.send("rcv 100 64");
    dir.wait_for_task(a.id(), "waits rcv_mbf on mbf 100");
    EXPECT_EQ(b.call(send("snd", 100, "abc")), "0");
    EXPECT_EQ(a.receive(), received("abc"));
}

struct Step {
    char task;  // 'S' sends, 'R' receives
    std::string command;
    std::string answer;
};

// Only message bytes count against the 16: 5 + 7 = 12, less 5 and plus 9 is 16, so even one more
// byte is refused. Taking 7 makes room for 4 + 3, which fills it again.
TEST_F(Buffers, MessagesKeepFifoOrderAcrossTheWrapAround) {
    TaskProcess s(dir), r(dir);
    ASSERT_EQ(r.call("cre_mbf 100 16 16"), "0");
    const Step steps[] = {
        {'S', send("psnd", 100, "abcde"), "0"},
        {'S', send("psnd", 100, "0123456"), "0"},  // 12 of 16 bytes
        {'R', "prcv 100 16", received("abcde")},
        {'S', send("psnd", 100, "ABCDEFGHI"), "0"},  // wraps: 4 bytes at the end, 5 at the start
        {'S', send("psnd", 100, "x"), code(kernlib::E_TMOUT)},  // full
        {'R', "prcv 100 16", received("0123456")},
        {'S', send("psnd", 100, "wxyz"), "0"},
        {'S', send("psnd", 100, "!?$"), "0"},  // full again
        {'R', "prcv 100 16", received("ABCDEFGHI")},
        {'S', send("psnd", 100, "012345678"), "0"},  // wraps a second time, full
        {'R', "prcv 100 16", received("wxyz")},
        {'R', "prcv 100 16", received("!?$")},
        {'R', "prcv 100 16", received("012345678")},
        {'R', "prcv 100 16", code(kernlib::E_TMOUT) + " -1 -"},
    };
    // Every step is a polling call and is answered before the next starts, so a wrong fill level
    // shows as an unexpected E_TMOUT and not as a hang.
    for (const Step& step : steps) {
        TaskProcess& task = step.task == 'S' ? s : r;
        EXPECT_EQ(task.call(step.command), step.answer) << step.command;
    }
}

// Of the 8 bytes "stored" takes 6 and leaves 2: too few for "second" (6), enough for "3" (1). The
// last message has 22 bytes, more than the buffer but within the maximum of 32.
TEST_F(Buffers, WaitingSendersKeepTheirOrderAndHoldBackLaterOnes) {
    TaskProcess r(dir), s1(dir), s2(dir), s3(dir);
    ASSERT_EQ(r.call("cre_mbf 100 8 32"), "0");
    ASSERT_EQ(s1.call(send("psnd", 100, "stored")), "0");
    // Larger than what is left: waits.
    s2.send(send("snd", 100, "second"));
    // Each sender must be seen waiting before the next one starts, or the order of the queue would
    // be left to chance.
    dir.wait_for_task(s2.id(), "waits snd_mbf on mbf 100");
    // One byte would fit, but a sender waits before it.
    EXPECT_EQ(s3.call(send("psnd", 100, "3")), code(kernlib::E_TMOUT));
    s3.send(send("snd", 100, "3"));
    dir.wait_for_task(s3.id(), "waits snd_mbf on mbf 100");
    // Larger than the whole buffer: passes only to a receiver, after the others.
    s1.send(send("snd", 100, "larger than the buffer"));
    dir.wait_for_task(s1.id(), "waits snd_mbf on mbf 100");

    // Taking the stored message makes room for both waiting senders, in order.
    EXPECT_EQ(r.call("rcv 100 32"), received("stored"));
    // Both sends end after a single receive, before their own messages are taken, because 6 + 1 =
    // 7 bytes fit into the emptied buffer.
    EXPECT_EQ(s2.receive(), "0");
    EXPECT_EQ(s3.receive(), "0");
    EXPECT_EQ(r.call("rcv 100 32"), received("second"));
    EXPECT_EQ(r.call("rcv 100 32"), received("3"));
    EXPECT_EQ(r.call("rcv 100 32"), received("larger than the buffer"));
    EXPECT_EQ(s1.receive(), "0");
}

TEST_F(Buffers, TheKernelKeepsItsOwnCopyOfAStoredMessage) {
    TaskProcess r(dir);
    ASSERT_EQ(r.call("cre_mbf 100 64 64"), "0");
    {
        // The sender is gone before the message is received.
        TaskProcess s(dir);
        ASSERT_EQ(s.call(send("snd", 100, "outlives its sender")), "0");
        // With the process killed, the bytes can no longer be read from the sender's memory; they
        // must come from the kernel.
        s.kill_now();
    }
    EXPECT_EQ(r.call("rcv 100 64"), received("outlives its sender"));
}

struct ErrorCase {
    std::string command;
    kernlib::ER result;
    const char* why;
};

// Rows with two faults fix the order of the checks: "snd -3 0" must give E_ID and "snd 150 0"
// E_PAR. Buffer 100 holds 16 bytes but allows messages of 8, so a size of 9 fails on the maximum
// and not on space.
TEST_F(Buffers, EachErrorInItsOrder) {
    TaskProcess a(dir);
    ASSERT_EQ(a.call("cre_mbf 100 16 8"), "0");
    std::string self = std::to_string(a.id());
    // The "call" rows give a call's number and raw arguments, so they can pass addresses such as 0
    // or 16. For 4 bytes at 4294967292 the end is 2^32, which is 0 in 32 bits.
    const ErrorCase cases[] = {
        {"snd 0 4 -", kernlib::E_ID, "id below the range"},
        {"snd 1025 4 -", kernlib::E_ID, "id above the range"},
        {"snd -3 0 -", kernlib::E_ID, "the id is checked before the size"},
        {"snd 100 0 -", kernlib::E_PAR, "size 0"},
        {"psnd 100 -1 -", kernlib::E_PAR, "negative size"},
        {"snd 150 0 -", kernlib::E_PAR, "the size is checked before existence"},
        {"snd 150 4 61626364", kernlib::E_NOEXS, "no buffer"},
        {"snd 100 9 -", kernlib::E_PAR, "larger than the maximum"},
        {"tsnd 100 4 61626364 -2", kernlib::E_PAR, "time-out below TMO_FEVR"},
        {"prcv 0 8", kernlib::E_ID, "receive: id out of range"},
        {"prcv 150 8", kernlib::E_NOEXS, "receive: no buffer"},
        {"prcv 11 64", kernlib::E_OACV, "the port manager's port"},
        {"trcv 100 8 -2", kernlib::E_PAR, "receive: time-out below TMO_FEVR"},
        {"call 41 0 0 100", kernlib::E_MACV, "null receive buffer"},
        {"del_mbf 0", kernlib::E_ID, "delete: id out of range"},
        {"del_mbf 150", kernlib::E_NOEXS, "delete: no buffer"},
        {"del_mbf 11", kernlib::E_OACV, "delete the port manager's port"},
        {"cre_mbf 100 16 8", kernlib::E_OBJ, "id taken"},
        {"cre_mbf 11 0 64", kernlib::E_OBJ, "the port manager's id"},
        {"cre_mbf 1025 0 8", kernlib::E_ID, "create: id out of range"},
        {"cre_mbf 101 -1 8", kernlib::E_PAR, "negative buffer size"},
        {"cre_mbf 101 0 0", kernlib::E_PAR, "maximum message size 0"},
        {"cre_mbf 101 65537 8", kernlib::E_PAR, "buffer above the limit"},
        {"cre_mbf 101 0 65537", kernlib::E_PAR, "maximum message above the limit"},
        {"call 36 101 0", kernlib::E_MACV, "null creation packet"},
        {"call 36 101 16", kernlib::E_MACV, "unreadable creation packet"},
        {"call 38 100 4 16", kernlib::E_MACV, "unreadable message"},
        {"call 38 100 4 4294967292", kernlib::E_MACV,
         "message across the end of the address space"},
        {"call 100 0", kernlib::E_MACV, "null console string"},
        {"cre_tsk 0", kernlib::E_ID, "task id out of range"},
        {"cre_tsk " + self, kernlib::E_OBJ, "task id taken by a connected task"},
        {"wup " + self, kernlib::E_OBJ, "waking itself"},
        {"wup 5", kernlib::E_NOEXS, "waking nobody"},
        {"call 18", kernlib::E_RSFN, "no such call"},
        {"call 7", kernlib::E_NOSPT, "dis_dsp"},
        {"call 14 " + self, kernlib::E_NOSPT, "sus_tsk"},
    };
    for (const ErrorCase& c : cases) {
        // Only the code is compared, since refused receives add " -1 -". A mismatch does not stop
        // the loop, so one run reports every wrong row.
        EXPECT_EQ(first_word(a.call(c.command)), code(c.result)) << c.command << ": " << c.why;
    }
    // None of the refused calls changed the buffer.
    EXPECT_EQ(a.call(send("psnd", 100, "still")), "0");
    // Messages come out in order, so one left by a refused send would be received before "still".
    EXPECT_EQ(a.call("prcv 100 8"), received("still"));
}

// The sender needs a buffer of its own: on buffer 100 it would meet a waiting receiver and its
// message would pass.
TEST_F(Buffers, DeletingABufferReleasesEveryWaiterWithEDlt) {
    TaskProcess owner(dir), r1(dir), r2(dir), s1(dir);
    ASSERT_EQ(owner.call("cre_mbf 100 0 64"), "0");
    ASSERT_EQ(owner.call("cre_mbf 101 0 64"), "0");
    r1.send("rcv 100 64");
    r2.send("rcv 100 64");
    s1.send(send("snd", 101, "never"));
    dir.wait_for_task(r1.id(), "waits rcv_mbf on mbf 100");
    dir.wait_for_task(r2.id(), "waits rcv_mbf on mbf 100");
    dir.wait_for_task(s1.id(), "waits snd_mbf on mbf 101");

    EXPECT_EQ(owner.call("del_mbf 100"), "0");
    EXPECT_EQ(owner.call("del_mbf 101"), "0");
    EXPECT_EQ(r1.receive(), code(kernlib::E_DLT) + " -1 -");
    EXPECT_EQ(r2.receive(), code(kernlib::E_DLT) + " -1 -");
    EXPECT_EQ(s1.receive(), code(kernlib::E_DLT));
    // The id is free again.
    EXPECT_EQ(r1.call("cre_mbf 100 0 64"), "0");
}

TEST_F(Buffers, TimedCallsEndWithETmout) {
    TaskProcess a(dir), b(dir);
    ASSERT_EQ(a.call("cre_mbf 100 4 4"), "0");
    EXPECT_EQ(a.call("trcv 100 4 30"), code(kernlib::E_TMOUT) + " -1 -");
    ASSERT_EQ(a.call(send("snd", 100, "full")), "0");
    // "full" occupies all 4 bytes, so "late" has to wait until its time-out of 30 ends the call.
    EXPECT_EQ(b.call(send("tsnd", 100, "late") + " 30"), code(kernlib::E_TMOUT));
    // The timed-out sender left the queue: only the stored message is there.
    EXPECT_EQ(a.call("prcv 100 4"), received("full"));
    // The first receive made room, so a sender still queued would have had its message stored and
    // found here.
    EXPECT_EQ(a.call("prcv 100 4"), code(kernlib::E_TMOUT) + " -1 -");
    // A time-out that is not reached: the message arrives first.
    a.send("trcv 100 4 10000");
    dir.wait_for_task(a.id(), "waits trcv_mbf on mbf 100");
    EXPECT_EQ(b.call(send("snd", 100, "soon")), "0");
    EXPECT_EQ(a.receive(), received("soon"));
}

TEST_F(Buffers, BufferSpaceIsLimitedInTotal) {
    TaskProcess a(dir);
    int made = 0;
    // The bound of 300 ends the loop even if no creation is refused; the ids 100 to 399 stay
    // within the valid range.
    for (int id = 100; id < 100 + 300; ++id) {
        std::string answer = a.call("cre_mbf " + std::to_string(id) + " 65536 8");
        if (answer != "0") {
            EXPECT_EQ(answer, code(kernlib::E_NOMEM));
            break;
        }
        ++made;
    }
    // The whole size is charged at creation, though no message is ever stored: each buffer takes
    // 65536 bytes until the total is used up.
    EXPECT_EQ(made, hk::MAX_BUFFER_TOTAL / hk::MAX_BUFFER);
    // Buffers that hold nothing cost nothing.
    EXPECT_EQ(a.call("cre_mbf 900 0 8"), "0");
}

}  // namespace
