// The kernel as a whole: tasks that die, the console, the trace, start on demand, other
// users, stop, and packets that no client of ours would send.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/control.h"
#include "host_kernel/protocol.h"
#include "host_kernel/transport.h"
#include "host_lowlib.h"
#include "raw_task.h"
#include "support/task_process.h"

namespace {

using hk_test::RawTask;
using support::code;
using support::hex;
using support::id_of;
using support::KernelDir;
using support::TaskProcess;
namespace hk = host_kernel;

// A file that cannot be opened reads as "", so a check that some text is absent passes on a
// missing log too.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Lifecycle : public ::testing::Test {
  protected:
    // GoogleTest makes a new fixture for each test, so each gets its own directory. Tasks are
    // locals of the test body and are therefore gone before it.
    KernelDir dir;
};

TEST_F(Lifecycle, AKilledTaskLosesItsPortsRegistrationsAndPlaceInQueues) {
    dir.start();
    TaskProcess victim(dir), receiver(dir), sender(dir), other(dir);
    ASSERT_EQ(victim.call("cre_mbf 100 0 64"), "0");
    ASSERT_EQ(victim.call("cre_mbf 101 0 64"), "0");
    ASSERT_EQ(victim.call("regist svc.victim 100"), "0");
    ASSERT_EQ(victim.call("cre_tsk 30"), "0");
    ASSERT_EQ(other.call("cre_mbf 200 0 64"), "0");
    // Others wait on what the victim owns; the victim waits on what another owns.
    receiver.send("rcv 100 64");
    sender.send("snd 101 4 " + hex("lost"));
    // Message buffer 200 is made with no room to store a message, so this send waits until someone
    // receives.
    victim.send("snd 200 4 " + hex("dead"));
    // All three calls must be waiting in the kernel before the kill. Otherwise the victim could
    // die first, and the test would say nothing about queues.
    dir.wait_for_task(receiver.id(), "waits rcv_mbf on mbf 100");
    dir.wait_for_task(sender.id(), "waits snd_mbf on mbf 101");
    dir.wait_for_task(victim.id(), "waits snd_mbf on mbf 200");

    victim.kill_now();
    // An answer to a receive is the code, the length and the data; on an error these are -1 and
    // "-". Calls that were waiting when the buffer vanished get E_DLT, while the later prcv on 100
    // below gets E_NOEXS.
    EXPECT_EQ(receiver.receive(), code(kernlib::E_DLT) + " -1 -");
    EXPECT_EQ(sender.receive(), code(kernlib::E_DLT));
    // Its message left the queue with it.
    EXPECT_EQ(other.call("prcv 200 64"), code(kernlib::E_TMOUT) + " -1 -");
    EXPECT_EQ(other.call("find svc.victim"), std::to_string(hk::PM_NOT_FOUND) + " 0");
    EXPECT_EQ(other.call("prcv 100 64"), code(kernlib::E_NOEXS) + " -1 -");
    // Port 30 was the victim's, so making it again succeeds only if the kernel freed it.
    EXPECT_EQ(other.call("cre_tsk 30"), "0");
    EXPECT_EQ(other.call("wup " + std::to_string(victim.id())), code(kernlib::E_NOEXS));
    // Three are left: receiver, sender and other.
    EXPECT_NE(dir.status().find("tasks: 3 connected"), std::string::npos) << dir.status();
}

TEST_F(Lifecycle, TheConsoleShowsDbgPutsByteForByte) {
    dir.start();
    TaskProcess task(dir);
    // Covers format characters, which must not be interpreted, control bytes and 0xff, an empty
    // string, and a text of 5001 bytes. Most do not end in a newline, so one added anywhere
    // between them would break the comparison.
    const std::string texts[] = {"plain", "%d %s\\", std::string("\x01\x7f\xff\t\r\n", 6), "",
                                 std::string(5000, 'L') + "\n"};
    std::string expected;
    for (const std::string& text : texts) {
        // An empty text is sent as "-", since a command needs a word there.
        ASSERT_EQ(task.call("puts " + (text.empty() ? std::string("-") : hex(text))), "0");
        expected += text;
    }
    // Compared right after the last answer, so the bytes of a call must be on stderr before its
    // answer is sent.
    EXPECT_EQ(task.console(), expected);
}

TEST_F(Lifecycle, TheTraceShowsEveryCallWithItsWordsAndResult) {
    dir.start(/*trace=*/true);
    TaskProcess task(dir);
    std::string id = id_of(task);
    std::string self = id + " (hk_test_task)";  // the task's program, by its argv[0]
    ASSERT_EQ(task.call("cre_mbf 100 8 8"), "0");
    ASSERT_EQ(task.call("psnd 150 4 " + hex("abcd")), code(kernlib::E_NOEXS));
    ASSERT_EQ(task.call("puts " + hex("hi")), "0");
    ASSERT_EQ(task.call("get_tid"), "0 " + id);
    // Read once without polling: the trace of a call must be in the file by the time the call is
    // answered.
    std::string log = read_file(dir.paths().log);
    // Addresses differ from run to run, so the fragments stop at "0x" and the results are looked
    // for separately. Each fragment is searched in the whole log, so neither their order nor which
    // call a result belongs to is checked.
    for (const std::string& line : std::vector<std::string>{
             "] task " + self + ": connected, pid " + std::to_string(task.pid()),
             "] task " + self + ": cre_mbf(100, 0x",
             ") = 0 E_OK",
             "] task " + self + ": psnd_mbf(150, 4, 0x",
             ") = -52 E_NOEXS",
             "] task " + self + ": console \"hi\"",
             "] task " + self + ": get_tid(0x",
             ") = 0 E_OK, out-word " + id,
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
}

TEST_F(Lifecycle, TheTraceCanBeTurnedOnAndOff) {
    dir.start();
    TaskProcess task(dir);
    // No such buffer exists, and none is needed: the numbers 300, 301 and 302 only mark which call
    // was made before, during and after tracing.
    ASSERT_EQ(task.call("prcv 300 8"), code(kernlib::E_NOEXS) + " -1 -");
    ASSERT_EQ(hk::control_request(dir.paths(), hk::CONTROL_TRACE_ON, nullptr, nullptr), 0);
    ASSERT_EQ(task.call("prcv 301 8"), code(kernlib::E_NOEXS) + " -1 -");
    ASSERT_EQ(hk::control_request(dir.paths(), hk::CONTROL_TRACE_OFF, nullptr, nullptr), 0);
    ASSERT_EQ(task.call("prcv 302 8"), code(kernlib::E_NOEXS) + " -1 -");
    std::string log = read_file(dir.paths().log);
    // The id is the last argument traced, hence the closing parenthesis in the text searched for.
    EXPECT_EQ(log.find(", 300)"), std::string::npos) << log;
    EXPECT_NE(log.find(", 301)"), std::string::npos) << log;
    EXPECT_EQ(log.find(", 302)"), std::string::npos) << log;
}

TEST_F(Lifecycle, TasksStartingAtOnceStartExactlyOneKernel) {
    // The outcome depends on how the three starts interleave, so it is tried several times, each
    // in a new directory where no kernel has been started.
    for (int round = 0; round < 5; ++round) {
        KernelDir fresh;
        TaskProcess a(fresh), b(fresh), c(fresh);  // all spawned before any connects
        ASSERT_TRUE(a.greeting().starts_with("task ")) << a.greeting() << a.console();
        ASSERT_TRUE(b.greeting().starts_with("task ")) << b.greeting() << b.console();
        ASSERT_TRUE(c.greeting().starts_with("task ")) << c.greeting() << c.console();
        // Counted only after all three greetings, when each task has found its kernel.
        EXPECT_EQ(fresh.kernel_processes(), 1) << "round " << round;
        // One kernel: an id made by one task is taken for the others.
        EXPECT_EQ(a.call("cre_mbf 100 0 8"), "0");
        EXPECT_EQ(b.call("cre_mbf 100 0 8"), code(kernlib::E_OBJ));
        EXPECT_EQ(c.call("cre_mbf 100 0 8"), code(kernlib::E_OBJ));
        EXPECT_NE(fresh.status().find("tasks: 3 connected"), std::string::npos);
        struct stat st = {};
        ASSERT_EQ(lstat(fresh.paths().dir.c_str(), &st), 0);
        // The mask drops the file type bits. Nobody but the owner may enter the directory, and a
        // kernel started by a task has to make it so as well.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(Lifecycle, StopEndsTheKernelAndItsTasks) {
    dir.start();
    TaskProcess task(dir);
    ASSERT_EQ(task.call("cre_mbf 100 0 8"), "0");
    task.send("rcv 100 8");
    // The task must be waiting inside the kernel, so that the stop is shown to end a blocked call
    // too.
    dir.wait_for_task(task.id(), "waits rcv_mbf on mbf 100");
    EXPECT_EQ(hk::stop_kernel(dir.paths(), support::TIMEOUT_MS), 0);
    EXPECT_EQ(task.wait_exit(), hk::EXIT_KERNEL_LOST);
    EXPECT_NE(task.console().find("connection to the kernel lost"), std::string::npos);
    EXPECT_EQ(dir.kernel_processes(), 0);
    // access fails once the socket file is gone.
    EXPECT_NE(access(dir.paths().socket.c_str(), F_OK), 0);
    // Stopping what does not run is not an error; status says it is not running.
    EXPECT_EQ(hk::stop_kernel(dir.paths(), support::TIMEOUT_MS), 0);
    EXPECT_EQ(
        support::run({.argv = {HOST_KERNEL_PROGRAM, "--dir", dir.paths().dir, "status"}}).status,
        1);
}

TEST_F(Lifecycle, SigtermStopsTheKernelLikeStop) {
    dir.start();
    int pid = 0;
    ASSERT_EQ(hk::control_request(dir.paths(), hk::CONTROL_STATUS, nullptr, &pid), 0);
    // Guards the kill below: a pid of 0 would send the signal to the test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // kill returns before the kernel has ended, so its end is polled for, at most 5 s.
    while (dir.kernel_processes() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(dir.kernel_processes(), 0);
    EXPECT_NE(access(dir.paths().socket.c_str(), F_OK), 0);
    // The next task starts a new one.
    TaskProcess task(dir);
    EXPECT_TRUE(task.greeting().starts_with("task ")) << task.greeting() << task.console();
}

TEST_F(Lifecycle, AKernelStartedWithAnIdleLimitEndsWhenNoTaskIsLeft) {
    ASSERT_EQ(support::run({.argv = {HOST_KERNEL_PROGRAM, "--dir", dir.paths().dir, "start",
                                     "--quiet", "--idle-exit", "1"}})
                  .status,
              0);
    {
        // The greeting proves that a task was connected. It ends with this block, and only then
        // can the kernel be without tasks again.
        TaskProcess task(dir);
        ASSERT_TRUE(task.greeting().starts_with("task ")) << task.greeting();
    }
    // 5 s leaves ample room for the limit of 1 s given above.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dir.kernel_processes() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(dir.kernel_processes(), 0);
    // The log line tells an idle end from any other way the process might have gone.
    EXPECT_NE(read_file(dir.paths().log).find("no task for 1 s"), std::string::npos);
}

// One call as it is put to the kernel. The counts are fields of their own instead of being taken
// from the contents, so a case can claim 9 words and hold one, or give a length of 5 beside a size
// word of 4.
struct CallCase {
    hk::FN number;
    int word_count;
    std::vector<kernlib::W> words;
    kernlib::W length;
    std::string data;
};

// why is printed when the answer differs from result, to tell which case failed.
struct MalformedCase {
    const char* why;
    CallCase call;
    kernlib::ER result;
};

TEST_F(Lifecycle, MalformedCallsGetAnErrorCodeAndTheKernelGoesOn) {
    dir.start();
    // A connection that never says a word holds nobody up.
    int silent = hk::connect_socket(dir.paths().socket);
    ASSERT_GE(silent, 0);
    TaskProcess owner(dir);
    // With room for 64 bytes, the well-formed send of 4 bytes completes without a receiver.
    ASSERT_EQ(owner.call("cre_mbf 100 64 64"), "0");
    RawTask raw(dir.paths());
    ASSERT_EQ(raw.welcome.result, kernlib::E_OK);
    namespace fn = kernlib::fn;
    // All cases go over the same connection in this order. The good send must stay last: its E_OK
    // shows that the task was neither dropped nor left out of step by the bad ones.
    const MalformedCase cases[] = {
        {"too many words", {fn::del_mbf, 9, {100}, 0, ""}, kernlib::E_PAR},
        {"negative word count", {fn::del_mbf, -1, {100}, 0, ""}, kernlib::E_PAR},
        {"a word count far out of range", {fn::del_mbf, 0x7fffffff, {100}, 0, ""}, kernlib::E_PAR},
        {"wrong word count for the call", {fn::del_mbf, 2, {100, 0}, 0, ""}, kernlib::E_PAR},
        {"no such call", {18, 0, {}, 0, ""}, kernlib::E_RSFN},
        {"a message longer than any the region carries",
         {fn::snd_mbf, 3, {100, hk::MAX_MESSAGE + 1, 0}, hk::MAX_MESSAGE + 1, ""},
         kernlib::E_PAR},
        {"length and size word disagree",
         {fn::snd_mbf, 3, {100, 4, 0}, 5, "abcde"},
         kernlib::E_PAR},
        {"creation packet too short", {fn::cre_mbf, 2, {101, 0}, 8, "12345678"}, kernlib::E_PAR},
        {"console string longer than allowed",
         {fn::dbg_puts, 1, {0}, hk::MAX_MESSAGE + 1, ""},
         kernlib::E_PAR},
        {"console string length negative", {fn::dbg_puts, 1, {0}, -4, ""}, kernlib::E_PAR},
        {"a well-formed send after all that",
         {fn::snd_mbf, 3, {100, 4, 0}, 4, "good"},
         kernlib::E_OK},
    };
    for (const MalformedCase& c : cases) {
        raw.post(c.call.number, c.call.word_count, c.call.words, c.call.length, c.call.data);
        EXPECT_EQ(raw.answer(), std::to_string(c.result)) << c.why;
    }
    // The first message out is the good one, so no refused send left anything in the queue.
    EXPECT_EQ(owner.call("prcv 100 64"), "0 4 " + hex("good"));

    // A call before the answer to the last: the task is let go, nothing else.
    raw.post(fn::slp_tsk, 0, {}, 0, "");
    // Waiting for "sleeps" makes sure the kernel has taken the first call and still owes its
    // answer when the second is posted.
    dir.wait_for_task(raw.welcome.task, "sleeps");
    raw.post_again();
    EXPECT_EQ(raw.answer(), "closed");
    // A task that puts a call on its socket instead of its region is let go too.
    RawTask talker(dir.paths());
    ASSERT_EQ(talker.welcome.result, kernlib::E_OK);
    // The call itself is a plain get_tid, so only the way it is delivered can be the reason for
    // closing.
    hk::CallHeader header = {fn::get_tid, 1, {0, 0, 0, 0}, 0};
    ASSERT_EQ(hk::send_packet(talker.socket(), &header, sizeof header, nullptr, 0), 0);
    EXPECT_EQ(talker.answer(), "closed");
    // A connection that does not say Hello properly.
    int junk = hk::connect_socket(dir.paths().socket);
    ASSERT_GE(junk, 0);
    // 12 is the length of the text without its terminating NUL.
    ASSERT_EQ(hk::send_packet(junk, "hello kernel", 12, nullptr, 0), 0);
    char buf[64];
    bool truncated = false;
    // 0 means the kernel closed the connection without sending a reply.
    EXPECT_EQ(hk::receive_packet(junk, buf, sizeof buf, &truncated), 0);
    close(junk);
    EXPECT_EQ(owner.call("get_tid"), "0 " + id_of(owner));
    // Only owner is left. raw, talker and junk have been let go, and silent is still open but
    // never became a task.
    EXPECT_NE(dir.status().find("tasks: 1 connected"), std::string::npos) << dir.status();
    close(silent);
}

TEST_F(Lifecycle, TheKernelTakesAtMostMaxTasks) {
    dir.start();
    // Holding the tasks keeps their connections open, and with them the kernel's places taken.
    std::vector<std::unique_ptr<RawTask>> tasks;
    for (int i = 0; i < hk::MAX_TASKS; ++i) {
        tasks.push_back(std::make_unique<RawTask>(dir.paths()));
        ASSERT_EQ(tasks.back()->welcome.result, kernlib::E_OK) << i;
    }
    RawTask one_more(dir.paths());
    // The refused task still gets a welcome packet, which carries the reason.
    EXPECT_EQ(one_more.welcome.result, kernlib::E_NOMEM);
    // A console program, which connects at its first call, is told the kernel's reason only.
    support::Result client = support::run({.argv = {RDCLIENT_PROGRAM, "size"}, .env = dir.env()});
    // Compared as a whole, so any further line on stderr would fail the test.
    EXPECT_EQ(client.err, "host kernel: the kernel has no room for another task\n");
    EXPECT_EQ(client.status, host_lowlib::SETUP_FAILED_STATUS);
    tasks.pop_back();
    // The kernel notices the closed connection in its own time. Without this wait, late could
    // still be refused for lack of room.
    dir.wait_for_status("tasks: " + std::to_string(hk::MAX_TASKS - 1) + " connected");
    TaskProcess late(dir);
    EXPECT_TRUE(late.greeting().starts_with("task ")) << late.greeting() << late.console();
}

TEST_F(Lifecycle, TheTaskThatStartsTheKernelCanAskForTheTrace) {
    // There is no dir.start() here: this task starts the kernel itself, and the variable in its
    // environment has to reach that kernel.
    TaskProcess task(dir, {}, {std::string(hk::TRACE_ENV) + "=1"});
    ASSERT_EQ(task.call("get_tid"), "0 " + id_of(task));
    EXPECT_NE(read_file(dir.paths().log).find("get_tid(0x"), std::string::npos)
        << read_file(dir.paths().log);
}

// Another user, where the test may become one: root and setpriv.
class OtherUser : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running at all.
    void SetUp() override {
        if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "needs root and setpriv to act as another user";
        }
    }
    static std::vector<std::string> as_nobody() {
        // Clearing the groups matters as much as the ids: root's supplementary groups would
        // otherwise stay with the process and could still open files to it.
        return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    KernelDir dir;
};

TEST_F(OtherUser, CannotReachAnotherUsersKernel) {
    dir.start();
    // The kernel's directory is root's and closed to others.
    TaskProcess stranger(dir, as_nobody());
    // The stranger can neither connect to the kernel nor start one of its own in that directory,
    // so it reports a connect failure instead of an id.
    EXPECT_EQ(stranger.greeting(), "connect " + code(kernlib::E_SYS));
    EXPECT_NE(stranger.console().find(dir.paths().dir), std::string::npos) << stranger.console();
    EXPECT_NE(dir.status().find("tasks: 0 connected"), std::string::npos);
}

TEST_F(OtherUser, TheKernelRefusesAPeerOfAnotherUser) {
    // A kernel of nobody's; root gets past the directory, so the peer check must stop it.
    ASSERT_EQ(chown(dir.base().c_str(), 65534, 65534), 0);
    std::vector<std::string> start = as_nobody();
    for (const char* arg : {HOST_KERNEL_PROGRAM, "--dir", "", "start", "--quiet"}) {
        start.emplace_back(arg);
    }
    // Fills the "" left in the list above. Four words of setpriv and five of the command make 9,
    // so size() - 3 is index 6, right after "--dir". The status command has one word less, so
    // there the same index is size() - 2.
    start[start.size() - 3] = dir.paths().dir;
    ASSERT_EQ(support::run({.argv = start}).status, 0);
    std::vector<std::string> status = as_nobody();
    for (const char* arg : {HOST_KERNEL_PROGRAM, "--dir", "", "status"}) {
        status.emplace_back(arg);
    }
    status[status.size() - 2] = dir.paths().dir;
    std::vector<std::string> stop = status;
    // Differs from the status command only in its last word.
    stop.back() = "stop";

    {
        // Root connects despite the directory's mode. It is told E_OACV first, and then the
        // connection is closed.
        RawTask root(dir.paths());
        EXPECT_EQ(root.welcome.result, kernlib::E_OACV);
        EXPECT_EQ(root.answer(), "closed");
        // The task of the kernel's own user is welcome.
        TaskProcess own(dir, as_nobody());
        EXPECT_TRUE(own.greeting().starts_with("task ")) << own.greeting() << own.console();
        // Asked as nobody, the kernel's own user, since the kernel turns other users away.
        support::Result listing = support::run({.argv = status});
        EXPECT_EQ(listing.status, 0);
        // One task, the one of nobody: the refused root connection is not counted.
        EXPECT_NE(listing.out.find("tasks: 1 connected"), std::string::npos) << listing.out;
    }
    // Stopped here by its own user, while the test can still check that it went.
    EXPECT_EQ(support::run({.argv = stop}).status, 0);
    EXPECT_EQ(dir.kernel_processes(), 0);
}

}  // namespace
