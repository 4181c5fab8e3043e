// A task's wait for its answer, against a kernel that the test plays itself, in the order
// that once hung a benchmark: the kernel writes an answer's number, and its flip of the
// state word lands only after the task has seen that number and posted its next call. A
// task that then sleeps on the word as it reads it sleeps on the value that the next
// answer's flip brings back, and a wake-up given before it slept is gone: it sleeps for
// good. It must sleep on the word as the late flip will leave it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host_kernel/protocol.h"
#include "host_kernel/region.h"
#include "host_kernel/spin.h"
#include "host_kernel/transport.h"
#include "support/task_process.h"
#include "task_link.h"

namespace {

namespace hk = host_kernel;
using support::KernelDir;
using support::TaskProcess;
using Clock = std::chrono::steady_clock;

constexpr kernlib::ID TASK_ID = 130;

// A listening socket where a kernel would listen.
int listen_at(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 1) != 0) {
        return -1;
    }
    return fd;
}

bool readable_within(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Polls until call `number` is posted; false after the harness's time limit.
bool posted(const hk::CallArea& call, hk::Word32 number) {
    auto until = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (hk::load_acquire(call.posted) != number) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void flip(hk::ReplyArea& area) {
    hk::store_release(area.state, area.state ^ hk::STATE_ANSWER_TOGGLE);
}

// What the kernel does after an answer's flip: wake the task if it said it sleeps.
void wake_if_asleep(hk::TaskLink& link) {
    hk::full_fence();
    if (hk::load_acquire(link.call().sleeping) != 0) {
        hk::futex_wake(&link.reply().state);
    }
}

// get_tid's answer, and its number; the flip is the caller's.
void answer_get_tid(hk::TaskLink& link, hk::Word32 number) {
    hk::ReplyHeader header = {hk::REPLY_RESULT, kernlib::E_OK, TASK_ID, 0};
    std::memcpy(&link.reply().header, &header, sizeof header);
    hk::store_release(link.reply().answered, number);
}

// The value the task sleeps on when it is in FUTEX_WAIT now, else -1 (from
// /proc/PID/syscall: "240 ADDRESS 0x0 VALUE ..." for the 32-bit futex call).
long long futex_value(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, address, operation, value;
    if (!(in >> number >> address >> operation >> value) || number != "240" ||
        std::stoll(operation, nullptr, 0) != 0) {
        return -1;
    }
    return std::stoll(value, nullptr, 0);
}

TEST(AnswerWait, AFlipThatLandsAfterTheTaskPostedAgainIsNotSleptThrough) {
    KernelDir dir;  // never started: this test is the kernel
    hk::Paths paths;
    std::string error;
    ASSERT_TRUE(hk::prepare_dir(dir.paths().dir, paths, error)) << error;
    int listener = listen_at(paths.socket);
    ASSERT_GE(listener, 0);
    TaskProcess task(dir, {}, {std::string(hk::TASK_SPIN_ENV) + "=0"});
    ASSERT_TRUE(readable_within(listener, support::TIMEOUT_MS));
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    hk::Hello hello = {};
    bool truncated = false;
    ASSERT_TRUE(readable_within(connection, support::TIMEOUT_MS));
    ASSERT_EQ(hk::receive_packet(connection, &hello, sizeof hello, &truncated), long{sizeof hello});
    hk::Word32 serving = static_cast<hk::Word32>(gettid()) | hk::STATE_WAITERS;
    std::unique_ptr<hk::TaskLink> link = hk::TaskLink::create(serving, error);
    ASSERT_TRUE(link) << error;
    hk::Welcome welcome = {hk::PROTOCOL_MAGIC, kernlib::E_OK, TASK_ID, getpid()};
    ASSERT_EQ(hk::send_packet_with_fds(connection, &welcome, sizeof welcome, link->passed_fds(), 3),
              0);
    link->drop_passed();
    ASSERT_EQ(task.greeting(), "task " + std::to_string(TASK_ID));

    // Call 1 is answered, but the flip of its answer is held back.
    task.send("get_tid");
    ASSERT_TRUE(posted(link->call(), 1));
    answer_get_tid(*link, 1);
    hk::futex_wake(&link->reply().state);
    EXPECT_EQ(task.receive(), "0 " + std::to_string(TASK_ID));

    // Call 2 is posted while the word still reads as before answer 1.
    const hk::Word32 stale = hk::load_acquire(link->reply().state);
    task.send("get_tid");
    ASSERT_TRUE(posted(link->call(), 2));
    auto until = Clock::now() + std::chrono::milliseconds(300);
    bool slept_on_stale = false;
    while (Clock::now() < until && !slept_on_stale) {
        slept_on_stale = futex_value(task.pid()) == static_cast<long long>(stale);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(slept_on_stale) << "the task sleeps on the value that answer 2 brings back";

    // The late flip, then answer 2 and its flip, each with the kernel's wake-up.
    flip(link->reply());
    wake_if_asleep(*link);
    answer_get_tid(*link, 2);
    flip(link->reply());
    wake_if_asleep(*link);
    EXPECT_EQ(task.receive(), "0 " + std::to_string(TASK_ID));
    EXPECT_EQ(hk::load_acquire(link->reply().state) & hk::STATE_ANSWER_TOGGLE, hk::toggle_after(2));

    task.kill_now();
    close(connection);
    close(listener);
}

}  // namespace
