// The kernel's server in this process, on a thread of its own, given its connections over
// socket pairs: what it does with Hellos, calls, control requests and peers that break the
// protocol, and what it notes in its log. Every wait is bounded.
#include "server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/control.h"
#include "host_kernel/transport.h"
#include "raw_task.h"
#include "support/task_process.h"

namespace {

namespace hk = host_kernel;
using Clock = std::chrono::steady_clock;

// The test thread and the loop thread meet in few places: incoming_ under mutex_, the two atomic
// flags and the log pipe. The Server itself is built, used and destroyed on the loop thread, so a
// test reaches it only through sockets and the log. ours_ and log_text_ have no lock and belong to
// the test thread alone.
class ServerThread {
  public:
    explicit ServerThread(hk::ServerOptions options = {}) {
        if (pipe2(log_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        // With the read end non-blocking, log() stops once the pipe is empty. Otherwise it would
        // wait for the next note while the server holds the write end open.
        fcntl(log_[0], F_SETFL, O_NONBLOCK);
        // Started last, when the pipe is ready for serve(). The options are captured by copy
        // because the parameter is gone once the constructor returns, while the thread still runs.
        thread_ = std::thread([this, options] { serve(options); });
    }
    // The thread is joined before the pipe is closed, so the server never writes to a closed
    // descriptor. Descriptors from plain connect() are not closed here: they belong to the caller.
    ~ServerThread() {
        stop();
        close(log_[0]);
        close(log_[1]);
        for (int fd : ours_) {
            close(fd);
        }
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // The test's end of a new connection; the server takes the other as if accepted.
    int connect() {
        int pair[2];
        // SOCK_SEQPACKET keeps packet boundaries, so one send arrives as one packet, and it still
        // reports end of file when the other end closes.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::runtime_error("socketpair");
        }
        // The loop takes the descriptor up on its next round, so this returns before the server
        // knows of the connection. What the test sends in the meantime waits in the socket.
        std::lock_guard<std::mutex> hold(mutex_);
        incoming_.push_back(pair[1]);
        return pair[0];
    }
    // As connect(), closed at the end of the test.
    int connect_kept() {
        ours_.push_back(connect());
        return ours_.back();
    }
    // Whether the loop ended by itself (a stop request).
    bool ended() const { return ended_; }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing further.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Everything noted so far.
    const std::string& log() {
        char buf[4096];
        // Reading drains the pipe, so the text is gathered in log_text_ and a later call still
        // holds the earlier notes. The loop ends on an empty pipe, where read gives -1.
        for (ssize_t n; (n = read(log_[0], buf, sizeof buf)) > 0;) {
            log_text_.append(buf, static_cast<std::size_t>(n));
        }
        return log_text_;
    }

  private:
    void serve(const hk::ServerOptions& options) {
        hk::Paths paths = {"/nonexistent", "/nonexistent/kernel.sock", "/nonexistent/kernel.lock",
                           "/nonexistent/kernel.log", "/nonexistent/control.sock"};
        hk::Server server(paths, options, log_[1]);
        // A bound for the loop itself, should a test hang without calling stop(). Running out of
        // time leaves ended_ false.
        auto give_up = Clock::now() + std::chrono::seconds(60);
        while (!stopping_ && Clock::now() < give_up) {
            {
                // The lock has a block of its own so that it is released before turn(); held
                // across it, connect() would have to wait for the turn to finish.
                std::lock_guard<std::mutex> hold(mutex_);
                for (int fd : incoming_) {
                    server.adopt(fd);
                }
                incoming_.clear();
            }
            // ended_ is set only here, so ended() tells a loop that the server ended from one that
            // stop() or the time limit ended.
            if (!server.turn(5)) {
                ended_ = true;
                return;
            }
        }
    }

    int log_[2] = {-1, -1};
    std::string log_text_;
    std::mutex mutex_;
    std::vector<int> incoming_;
    std::vector<int> ours_;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> ended_ = false;
    std::thread thread_;
};

// The condition is tried before the clock, so it runs at least once, and one that already holds
// returns without a sleep. A slow condition can overrun the bound by one call.
bool eventually(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether the peer closed the connection: end of file (or a reset) within the bound,
// whatever packets came before.
bool closed_by_peer(int fd) {
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    for (;;) {
        // The time left is worked out again on each round from one deadline, so a peer that keeps
        // sending packets cannot stretch the wait.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p = {fd, POLLIN, 0};
        // The check on left must come first: a negative timeout would make poll wait without
        // limit.
        if (left <= 0 || poll(&p, 1, left) != 1) {
            return false;
        }
        char buf[hk::MAX_CALL_PACKET];
        bool truncated = false;
        long n = hk::receive_packet(fd, buf, sizeof buf, &truncated, MSG_DONTWAIT);
        // A Unix socket reports a reset instead of end of file when the peer closed with packets
        // still unread, so both count as closed.
        if (n == 0 || n == -ECONNRESET) {
            return true;
        }
        if (n < 0 && n != -EAGAIN) {
            return false;
        }
    }
}

// Whether the connection is still open with nothing to read.
bool open_and_quiet(int fd) {
    // poll reports a hang-up even though only POLLIN is asked for, so a closed connection gives 1
    // here and not 0.
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

struct ControlResult {
    hk::ER result = 1;  // 1: no end came
    std::string text;
    bool closed = false;  // the server closed the connection after the end
};

// Sends a control Hello, then gathers text packets until the end packet brings the result. Each
// early return leaves result at 1 and closed false, with whatever text came before.
ControlResult control(int fd, hk::W operation) {
    ControlResult got;
    hk::Hello hi = {hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION, hk::ROLE_CONTROL, operation, {}};
    if (hk::send_packet(fd, &hi, sizeof hi, nullptr, 0) != 0) {
        return got;
    }
    // The receive below blocks, so the socket needs a limit. It holds for each packet, not for the
    // whole answer, and TIMEOUT_MS must be at least 1000: less would divide to 0, which means no
    // limit.
    timeval limit = {support::TIMEOUT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<char> buf(hk::MAX_CALL_PACKET + 64 * 1024);
    for (;;) {
        bool truncated = false;
        long n = hk::receive_packet(fd, buf.data(), buf.size(), &truncated);
        hk::ControlAnswer answer = hk::decode_control_answer(buf.data(), n);
        if (n <= 0 || answer.kind == hk::ControlAnswer::Kind::invalid) {
            return got;
        }
        if (answer.kind == hk::ControlAnswer::Kind::text) {
            got.text.append(answer.text, answer.text_size);
        }
        if (answer.kind == hk::ControlAnswer::Kind::end) {
            got.result = answer.result;
            got.closed = closed_by_peer(fd);
            return got;
        }
    }
}

// Each call makes a new connection, since the server closes one after its answer. That makes it
// fit for repeated calls inside eventually().
std::string status(ServerThread& server) {
    int fd = server.connect_kept();
    ControlResult got = control(fd, hk::CONTROL_STATUS);
    EXPECT_EQ(got.result, kernlib::E_OK);
    return got.text;
}

const std::string OK = std::to_string(kernlib::E_OK);
constexpr hk::ID FIRST = hk::CONNECTED_TASK_ID_FIRST;

// With the polling of answered tasks off, and on (whether it polls is the spin policy's
// choice; the answers must come either way).
class ServedTasks : public ::testing::TestWithParam<int> {};

TEST_P(ServedTasks, AreWelcomedAnsweredAndRemovedWhenTheirConnectionCloses) {
    ServerThread server(hk::ServerOptions{false, GetParam(), 0});
    // Held by pointer so that this task can be destroyed in mid-test while the second one stays
    // connected.
    auto first = std::make_unique<hk_test::RawTask>(server.connect());
    hk_test::RawTask second(server.connect());
    ASSERT_TRUE(first->linked());
    ASSERT_TRUE(second.linked());
    EXPECT_EQ(first->welcome.result, kernlib::E_OK);
    EXPECT_EQ(first->welcome.task, FIRST);
    EXPECT_EQ(second.welcome.task, FIRST + 1);
    // The server is a thread of this process, so the kernel's pid is the test's own.
    EXPECT_EQ(first->welcome.kernel_pid, getpid());

    // get_tid's out-word is the caller's id; calls in turn, one after the other's answer.
    for (int round = 0; round < 200; ++round) {
        for (hk_test::RawTask* task : {first.get(), &second}) {
            task->post(kernlib::fn::get_tid, 1, {0x1000}, 0, "");
            ASSERT_EQ(task->answer(), OK) << round;
            ASSERT_EQ(task->value(), task->welcome.task) << round;
        }
    }
    std::string listing = status(server);
    EXPECT_NE(listing.find("tasks: 2 connected"), std::string::npos) << listing;

    first.reset();  // its process "dies": the socket closes
    // The server notices the closed socket in its own time, so the listing is asked for until the
    // count drops from 2 to 1.
    ASSERT_TRUE(eventually([&] {
        return status(server).find("tasks: 1 connected") != std::string::npos;
    })) << status(server);
    listing = status(server);
    // The space after the id keeps a longer id that starts with the same digits from matching.
    EXPECT_EQ(listing.find("task " + std::to_string(FIRST) + " "), std::string::npos) << listing;
    second.post(kernlib::fn::get_tid, 1, {0x1000}, 0, "");
    EXPECT_EQ(second.answer(), OK);
    // Its id is free again.
    hk_test::RawTask third(server.connect());
    EXPECT_EQ(third.welcome.task, FIRST);
}

INSTANTIATE_TEST_SUITE_P(Polling, ServedTasks, ::testing::Values(0, 1000),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return row.param == 0 ? std::string("Off") : std::string("On");
                         });

// The raw bytes of a Hello whose name is properly ended, so a row is wrong only in what it
// changes.
std::string hello_bytes(hk::W magic, hk::W version, hk::W role) {
    hk::Hello hi = {magic, version, role, 0, "bad_hello"};
    return std::string(reinterpret_cast<const char*>(&hi), sizeof hi);
}

struct BadHello {
    const char* name;
    std::string packet;
};

TEST(ServerOverSocketPairs, AnInvalidFirstPacketClosesTheConnectionWithoutAnAnswer) {
    const BadHello rows[] = {
        {"shorter than a Hello", "hi"},
        {"longer than a Hello",
         hello_bytes(hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION, hk::ROLE_TASK) + "x"},
        {"another magic", hello_bytes(hk::PROTOCOL_MAGIC + 1, hk::PROTOCOL_VERSION, hk::ROLE_TASK)},
        {"another version",
         hello_bytes(hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION + 1, hk::ROLE_TASK)},
        {"an unknown role", hello_bytes(hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION, 7)},
        {"a task's name without its NUL",
         [] {
             std::string packet =
                 hello_bytes(hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION, hk::ROLE_TASK);
             // Replaces the whole name field with as many letters, so the packet keeps its right
             // size and only the missing NUL is at fault.
             packet.replace(offsetof(hk::Hello, name), hk::TASK_NAME_SIZE,
                            std::string(hk::TASK_NAME_SIZE, 'n'));
             return packet;
         }()},
    };
    ServerThread server;
    hk_test::RawTask bystander(server.connect());
    ASSERT_TRUE(bystander.linked());
    for (const BadHello& row : rows) {
        SCOPED_TRACE(row.name);
        int fd = server.connect_kept();
        ASSERT_EQ(hk::send_packet(fd, row.packet.data(), row.packet.size(), nullptr, 0), 0);
        EXPECT_TRUE(closed_by_peer(fd));
        // After each bad packet another task's call must still be answered: closing one connection
        // leaves the rest alone.
        bystander.post(kernlib::fn::get_tid, 1, {0x1000}, 0, "");
        EXPECT_EQ(bystander.answer(), OK);
    }
    EXPECT_NE(status(server).find("tasks: 1 connected"), std::string::npos);
}

TEST(ServerOverSocketPairs, ATaskThatSpeaksOnItsSocketOrCallsOutOfTurnIsLetGoAndNoted) {
    ServerThread server;
    hk_test::RawTask talker(server.connect());
    ASSERT_TRUE(talker.linked());
    // A linked task makes its calls with post(), not with packets on the socket, so even one byte
    // there costs it its connection.
    ASSERT_EQ(hk::send_packet(talker.socket(), "x", 1, nullptr, 0), 0);
    EXPECT_EQ(talker.answer(), "closed");

    // A sleep keeps the first call with the kernel; a second posted then is out of turn.
    // (The first task's id is free again.)
    hk_test::RawTask eager(server.connect());
    ASSERT_TRUE(eager.linked());
    ASSERT_EQ(eager.welcome.task, FIRST);
    eager.post(kernlib::fn::slp_tsk, 0, {}, 0, "");
    // Waits until the listing shows the sleep, which proves that the first call was taken. Without
    // this the second post could overtake it and test something else.
    ASSERT_TRUE(eventually([&] {
        return status(server).find("task " + std::to_string(FIRST) + " pid " +
                                   std::to_string(getpid()) + " (raw_task) sleeps") !=
               std::string::npos;
    })) << status(server);
    eager.post_again();
    EXPECT_EQ(eager.answer(), "closed");

    EXPECT_TRUE(
        eventually([&] { return status(server).find("tasks: 0 connected") != std::string::npos; }));
    const std::string& log = server.log();
    // Both tasks had the id FIRST, one after the other, so both notes name the same number.
    EXPECT_NE(log.find("task " + std::to_string(FIRST) + " sent a packet on its socket"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("task " + std::to_string(FIRST) + " sent a call out of turn"),
              std::string::npos)
        << log;
}

TEST(ServerOverSocketPairs, ControlRequestsAreAnsweredAndTheirConnectionsClosed) {
    ServerThread server;
    ControlResult trace = control(server.connect_kept(), hk::CONTROL_TRACE_ON);
    EXPECT_EQ(trace.result, kernlib::E_OK);
    EXPECT_TRUE(
        trace.text.starts_with("trace on: written to the standard error of "
                               "host_kernel run, pid " +
                               std::to_string(getpid())))
        << trace.text;
    EXPECT_TRUE(trace.closed);
    // The trace setting belongs to the server, not to the connection that asked for it: a new
    // connection sees it.
    EXPECT_NE(status(server).find(", trace on\n"), std::string::npos);

    // A well-formed Hello with an unknown operation gets an answer, E_PAR, before the close,
    // unlike a malformed one.
    ControlResult unknown = control(server.connect_kept(), 99);
    EXPECT_EQ(unknown.result, kernlib::E_PAR);
    EXPECT_TRUE(unknown.closed);

    // Comes last, because the loop ends after it and no later request would be served.
    ControlResult stop = control(server.connect_kept(), hk::CONTROL_STOP);
    EXPECT_EQ(stop.result, kernlib::E_OK);
    EXPECT_TRUE(stop.closed);
    // The loop thread sets its flag after the turn returns, which may be later than the close seen
    // above, so this has to wait.
    EXPECT_TRUE(eventually([&] { return server.ended(); }));
    EXPECT_NE(server.log().find("host kernel: stop requested"), std::string::npos);
}

TEST(ServerOverSocketPairs, BeyondTheSilentConnectionsLimitTheOldestGoesAndTheRestAreServed) {
    ServerThread server;
    // The log text checked below also contains this number, so the two change together.
    constexpr int LIMIT = 32;  // connections that have not said who they are, at once
    std::vector<int> silent;
    for (int i = 0; i < LIMIT; ++i) {
        silent.push_back(server.connect_kept());
    }
    // Taken in order: the next one in makes the first the oldest of one too many.
    hk_test::RawTask late(server.connect());
    ASSERT_TRUE(late.linked());
    EXPECT_TRUE(closed_by_peer(silent.front()));
    // Starts at 1 because the first was closed: of the 32 silent connections 31 must remain,
    // neither closed nor sent anything.
    for (std::size_t i = 1; i < silent.size(); ++i) {
        EXPECT_TRUE(open_and_quiet(silent[i])) << i;
    }
    // One that speaks at last is served: it held its slot.
    hk_test::RawTask waking(dup(silent[1]));
    EXPECT_TRUE(waking.linked());
    EXPECT_NE(server.log().find("more than 32 connections that have not said who they are"),
              std::string::npos)
        << server.log();
}

}  // namespace
