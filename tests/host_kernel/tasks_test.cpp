// Task calls through a real kernel.
#include <gtest/gtest.h>

#include <string>

#include "host_kernel/protocol.h"
#include "support/task_process.h"

namespace {

using support::code;
using support::id_of;
using support::KernelDir;
using support::TaskProcess;
namespace hk = host_kernel;

// An answer without a space comes back whole, since find then gives npos.
std::string first_word(const std::string& answer) { return answer.substr(0, answer.find(' ')); }

// Each test gets a directory and a running kernel of its own, so ids and buffers start afresh and
// the fixed numbers in the tests hold.
class Tasks : public ::testing::Test {
  protected:
    void SetUp() override { dir.start(); }
    KernelDir dir;
};

TEST_F(Tasks, EachConnectionIsATaskWithItsOwnId) {
    TaskProcess a(dir);
    EXPECT_EQ(a.greeting(), "task " + std::to_string(hk::CONNECTED_TASK_ID_FIRST));
    TaskProcess b(dir);
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.call("get_tid"), "0 " + id_of(a));
    EXPECT_EQ(b.call("get_tid"), "0 " + id_of(b));
}

TEST_F(Tasks, OutWordsAtOddAddressesAreWrittenWhole) {
    TaskProcess a(dir), b(dir);
    ASSERT_EQ(b.call("wup " + id_of(a)), "0");
    EXPECT_EQ(a.call("odd_out"), "0 " + id_of(a) + " 0 1");
}

TEST_F(Tasks, WakeUpsAreCounted) {
    TaskProcess a(dir), b(dir);
    EXPECT_EQ(a.call("wup " + id_of(b)), "0");
    EXPECT_EQ(a.call("wup " + id_of(b)), "0");
    // Two queued wake-ups: two sleeps return at once, the third waits.
    EXPECT_EQ(b.call("slp"), "0");
    EXPECT_EQ(b.call("slp"), "0");
    b.send("slp");
    // The wake-up must find b asleep. Sent earlier, it would be queued, and the sleep would return
    // at once as the first two did.
    dir.wait_for_task(b.id(), "sleeps");
    EXPECT_EQ(a.call("wup " + id_of(b)), "0");
    EXPECT_EQ(b.receive(), "0");

    // can_wup hands back the count and clears it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(a.call("wup " + id_of(b)), "0");
    }
    // The first word is the result, the second the count: three wake-ups give "0 3", and the next
    // call gives "0 0" because this one cleared them.
    EXPECT_EQ(a.call("can_wup " + id_of(b)), "0 3");
    EXPECT_EQ(b.call("can_wup 0"), "0 0");  // 0: the calling task
}

TEST_F(Tasks, WakeUpsPastTheLimitAreRefusedWithEQovr) {
    TaskProcess a(dir), b(dir);
    for (int i = 0; i < hk::MAX_WAKEUPS; ++i) {
        ASSERT_EQ(a.call("wup " + id_of(b)), "0") << i;
    }
    EXPECT_EQ(a.call("wup " + id_of(b)), code(kernlib::E_QOVR));
    // The refused wake-up changed nothing: the count is still exactly the limit. Reading it clears
    // it, so the next wake-up is accepted.
    EXPECT_EQ(b.call("can_wup 0"), "0 " + std::to_string(hk::MAX_WAKEUPS));
    EXPECT_EQ(a.call("wup " + id_of(b)), "0");
}

TEST_F(Tasks, VcreTskFindsTheFirstFreeId) {
    TaskProcess a(dir), b(dir);
    EXPECT_EQ(a.call("vcre_tsk"), "0 21");
    EXPECT_EQ(b.call("vcre_tsk"), "0 22");
    EXPECT_EQ(b.call("cre_tsk 21"), code(kernlib::E_OBJ));
    // A reserved id is a dormant task: it can be looked at and deleted, not started.
    EXPECT_EQ(b.call("ref_tsk 21"), "0 16 0 0 0 0");
    EXPECT_EQ(b.call("sta_tsk 21"), code(kernlib::E_NOSPT));
    EXPECT_EQ(b.call("wup 21"), code(kernlib::E_OBJ));
    EXPECT_EQ(b.call("del_tsk 21"), "0");
    EXPECT_EQ(b.call("del_tsk 21"), code(kernlib::E_NOEXS));
    // 21 was deleted while 22 is still taken, so the search starts from the lowest id again and
    // does not go on to 23.
    EXPECT_EQ(b.call("vcre_tsk"), "0 21");
    // A connected task is not dormant.
    EXPECT_EQ(b.call("del_tsk " + id_of(a)), code(kernlib::E_OBJ));
    EXPECT_EQ(b.call("sta_tsk " + id_of(a)), code(kernlib::E_OBJ));
}

TEST_F(Tasks, RefTskShowsWhatATaskWaitsFor) {
    TaskProcess a(dir), b(dir);
    ASSERT_EQ(a.call("cre_mbf 100 0 8"), "0");
    std::string pid = std::to_string(b.pid());
    EXPECT_EQ(a.call("ref_tsk " + id_of(b)), "0 1 0 0 0 " + pid);
    b.send("rcv 100 8");
    dir.wait_for_task(b.id(), "waits rcv_mbf on mbf 100");
    // The result comes first, then the waiting state, the kind of wait and the id of the buffer
    // waited on; the process id is last.
    EXPECT_EQ(a.call("ref_tsk " + id_of(b)), "0 " + std::to_string(hk::TTS_WAI) + " " +
                                                 std::to_string(hk::TTW_MBF) + " 100 0 " + pid);
    // 700 is a valid id that no task has, while 2000 is outside the range of ids, hence the
    // different errors.
    EXPECT_EQ(first_word(a.call("ref_tsk 700")), code(kernlib::E_NOEXS));
    EXPECT_EQ(first_word(a.call("ref_tsk 2000")), code(kernlib::E_ID));
}

TEST_F(Tasks, RelWaiEndsAWaitWithERlwai) {
    TaskProcess a(dir), b(dir);
    EXPECT_EQ(a.call("rel_wai " + id_of(b)), code(kernlib::E_OBJ));  // not waiting
    b.send("slp");
    dir.wait_for_task(b.id(), "sleeps");
    // The release succeeds with 0 for the caller; the error goes to b, as the answer to its sleep.
    EXPECT_EQ(a.call("rel_wai " + id_of(b)), "0");
    EXPECT_EQ(b.receive(), code(kernlib::E_RLWAI));
}

TEST_F(Tasks, TerTskEndsAnotherTaskAndWhatItOwned) {
    TaskProcess a(dir), b(dir);
    ASSERT_EQ(b.call("cre_mbf 100 0 8"), "0");
    b.send("rcv 100 8");
    dir.wait_for_task(b.id(), "waits rcv_mbf on mbf 100");
    // A task cannot end itself by this call; ext_tsk is for that.
    EXPECT_EQ(a.call("ter_tsk " + id_of(a)), code(kernlib::E_OBJ));
    EXPECT_EQ(a.call("ter_tsk " + id_of(b)), "0");
    EXPECT_EQ(b.wait_exit(), hk::EXIT_TERMINATED);
    // The buffer went with its owner: its id no longer exists, though a different task asks.
    EXPECT_EQ(a.call("prcv 100 8"), code(kernlib::E_NOEXS) + " -1 -");
    EXPECT_EQ(a.call("wup " + id_of(b)), code(kernlib::E_NOEXS));
}

TEST_F(Tasks, ExtTskEndsTheProcessAndReleasesItsBuffers) {
    TaskProcess a(dir), b(dir);
    ASSERT_EQ(b.call("cre_mbf 100 0 8"), "0");
    a.send("rcv 100 8");
    // a must already be waiting when the owner ends. A receive that came afterwards would find no
    // buffer and get E_NOEXS, not the E_DLT that a deleted buffer gives its waiters.
    dir.wait_for_task(a.id(), "waits rcv_mbf on mbf 100");
    b.send("ext_tsk");
    EXPECT_EQ(b.wait_exit(), 0);
    EXPECT_EQ(a.receive(), code(kernlib::E_DLT) + " -1 -");
}

}  // namespace
