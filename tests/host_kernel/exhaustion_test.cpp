// The kernel when something runs out: its descriptors, its slots (taken by connections
// that never say who they are), and a log that nobody reads. It goes on serving the tasks
// it has, says so once, and takes new connections again when it can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/control.h"
#include "host_kernel/protocol.h"
#include "host_kernel/transport.h"
#include "support/process.h"
#include "support/task_process.h"

namespace {

using support::KernelDir;
using support::TaskProcess;
namespace hk = host_kernel;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Polls until done() holds; fails the test otherwise.
template <typename Done>
bool eventually(Done done, const std::string& what) {
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (!done()) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "never: " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A connection made by hand; it says Hello only when told to.
class Connection {
  public:
    explicit Connection(const hk::Paths& paths) : fd_(hk::connect_socket(paths.socket)) {}
    ~Connection() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    void hello() {
        hk::Hello hi = {hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION, hk::ROLE_TASK, 0, "raw_task"};
        ASSERT_EQ(hk::send_packet(fd_, &hi, sizeof hi, nullptr, 0), 0);
    }
    // The result of the Welcome, "closed" when the kernel closed the connection, "none"
    // when nothing came within timeout_ms.
    std::string welcome(int timeout_ms = support::TIMEOUT_MS) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return "none";
        }
        hk::Welcome w = {};
        bool truncated = false;
        long n = hk::receive_packet(fd_, &w, sizeof w, &truncated, MSG_DONTWAIT);
        if (n == 0 || n == -ECONNRESET) {
            return "closed";
        }
        return n == long{sizeof w} ? std::to_string(w.result) : "error " + std::to_string(n);
    }

  private:
    int fd_;
};

using Connections = std::vector<std::unique_ptr<Connection>>;

void connect_many(const KernelDir& dir, int count, Connections& into) {
    for (int i = 0; i < count; ++i) {
        into.push_back(std::make_unique<Connection>(dir.paths()));
        ASSERT_TRUE(into.back()->connected()) << i;
    }
}

const std::string OK = std::to_string(kernlib::E_OK);

TEST(Exhaustion, OutOfDescriptorsTheKernelServesItsTasksAndControlAndSaysSoOnce) {
    KernelDir dir;
    // Room for some 30 connections besides the kernel's own descriptors.
    ASSERT_EQ(support::run({.argv = {"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\"",
                                     HOST_KERNEL_PROGRAM, "--dir", dir.paths().dir, "start",
                                     "--quiet", "--idle-exit", "120"}})
                  .status,
              0);
    TaskProcess task(dir);
    // Served before as after. (UndefinedBehaviorSanitizer needs a descriptor to check the
    // kernel's first answer; with a call before, the sanitized build sees the same.)
    ASSERT_EQ(task.call("get_tid"), "0 " + std::to_string(task.id())) << task.console();
    Connections held;
    connect_many(dir, 60, held);
    for (auto& conn : held) {
        conn->hello();
    }
    // Each is welcomed while there is room, then refused: none is left waiting. A task
    // takes several descriptors of the kernel's (its socket, its regions, its doorbell),
    // so when the kernel has taken every connection in before their Hellos came, there
    // may be room for none of them.
    const std::string REFUSED = std::to_string(kernlib::E_NOMEM);
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    int welcomed = 0;
    int refused = 0;
    for (auto& conn : held) {
        std::string answer = conn->welcome(support::milliseconds_left(deadline));
        welcomed += answer == OK ? 1 : 0;
        refused += answer == REFUSED ? 1 : 0;
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(welcomed + refused, 60);
    // It goes on serving its tasks, and status finds room.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(task.call("get_tid"), "0 " + std::to_string(task.id())) << task.console();
    }
    std::string status;
    EXPECT_EQ(hk::control_request(dir.paths(), hk::CONTROL_STATUS, &status, nullptr), 0);
    EXPECT_NE(status.find("tasks: " + std::to_string(welcomed + 1) + " connected"),
              std::string::npos)
        << status;
    std::string log = read_file(dir.paths().log);
    EXPECT_EQ(count_of(log, "accept: Too many open files"), 1) << log.substr(0, 2000);
    // A task refused because its regions cannot be made is noted once, the rest counted.
    EXPECT_LE(count_of(log, "Too many open files"), 2) << log.substr(0, 2000);
    // Room again: a new task is welcomed.
    held.clear();
    TaskProcess late(dir);
    EXPECT_TRUE(late.greeting().starts_with("task ")) << late.greeting() << late.console();
    EXPECT_NE(read_file(dir.paths().log).find("accepting new connections again"),
              std::string::npos);
    // The count comes once the trouble is over, at the latest when the kernel stops.
    ASSERT_EQ(hk::stop_kernel(dir.paths(), support::TIMEOUT_MS), 0);
    log = read_file(dir.paths().log);
    if (log.find("tasks refused their regions are counted") != std::string::npos) {
        const std::string counted = "tasks refused their regions after the one noted: ";
        std::size_t at = log.find(counted);
        ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
        EXPECT_LT(std::atoi(log.c_str() + at + counted.size()), refused);
        EXPECT_EQ(count_of(log, counted), 1) << log.substr(0, 2000);
    }
    EXPECT_LE(count_of(log, "Too many open files"), 2) << log.substr(0, 2000);
}

TEST(Exhaustion, SilentConnectionsNeitherKeepOutTasksNorControlAndAreClosedSoon) {
    KernelDir dir;
    dir.start();
    // More than every task and control slot together.
    constexpr int SILENT = hk::MAX_TASKS + hk::MAX_CONTROL_CONNECTIONS + 28;
    Connections silent;
    connect_many(dir, SILENT, silent);
    std::string status;
    EXPECT_EQ(hk::control_request(dir.paths(), hk::CONTROL_STATUS, &status, nullptr), 0);
    EXPECT_NE(status.find("tasks: 0 connected"), std::string::npos) << status;
    TaskProcess task(dir);
    EXPECT_TRUE(task.greeting().starts_with("task ")) << task.greeting() << task.console();
    // Every one of them is closed once it has said nothing for a short while.
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    int closed = 0;
    for (auto& conn : silent) {
        closed += conn->welcome(support::milliseconds_left(deadline)) == "closed" ? 1 : 0;
    }
    EXPECT_EQ(closed, SILENT);
    std::string log = read_file(dir.paths().log);
    EXPECT_EQ(count_of(log, "closing"), 1) << log;
    EXPECT_EQ(task.call("get_tid"), "0 " + std::to_string(task.id()));
    EXPECT_EQ(hk::stop_kernel(dir.paths(), support::TIMEOUT_MS), 0);
    EXPECT_EQ(dir.kernel_processes(), 0);
}

// Strangers that keep the task socket's queue full of connections that never speak, on a
// thread of the test's own, until the object goes.
class Flood {
  public:
    explicit Flood(const hk::Paths& paths) : thread_([this, path = paths.socket] { run(path); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

  private:
    static constexpr std::size_t HELD = 400;

    void run(const std::string& path) {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        std::deque<int> held;
        while (!stop_) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                held.push_back(fd);
            } else {
                if (fd >= 0) {
                    close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the queue is full
            }
            for (; held.size() > HELD || (stop_ && !held.empty()); held.pop_front()) {
                close(held.front());
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Starved {
    const char* name;
    int descriptors;  // the kernel's limit; 0: as the test's
};

void PrintTo(const Starved& row, std::ostream* out) { *out << row.name; }

class ControlLine : public ::testing::TestWithParam<Starved> {};

// Neither a flood of silent connections nor a kernel out of descriptors keeps status and
// stop out for long: every request is answered while the flood goes on.
TEST_P(ControlLine, StatusAndStopGetInWhateverStrangersDoToTheTaskSocket) {
    KernelDir dir;
    std::string limit = GetParam().descriptors > 0
                            ? "ulimit -n " + std::to_string(GetParam().descriptors) + " && "
                            : "";
    ASSERT_EQ(
        support::run({.argv = {"/bin/sh", "-c", limit + "exec \"$0\" \"$@\"", HOST_KERNEL_PROGRAM,
                               "--dir", dir.paths().dir, "start", "--quiet", "--idle-exit", "120"}})
            .status,
        0);
    support::Launch status = {.argv = {HOST_KERNEL_PROGRAM, "--dir", dir.paths().dir, "status"}};
    Flood flood(dir.paths());
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    for (int i = 0; i < 20 && Clock::now() < deadline; ++i) {
        support::Result listing = support::run(status);
        ASSERT_EQ(listing.status, 0) << i << ": " << listing.err;
        EXPECT_NE(listing.out.find("tasks: 0 connected"), std::string::npos) << listing.out;
    }
    support::Launch stop = status;
    stop.argv.back() = "stop";
    support::Result stopped = support::run(stop);
    EXPECT_LT(Clock::now(), deadline) << "20 status requests and a stop were not all answered";
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(dir.kernel_processes(), 0);
}

// The control socket is for control requests only: a task's Hello there is refused.
TEST(ControlSocket, RefusesATask) {
    KernelDir dir;
    dir.start();
    int fd = hk::connect_socket(dir.paths().control);
    ASSERT_GE(fd, 0);
    hk::Hello hi = {hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION, hk::ROLE_TASK, 0, "raw_task"};
    ASSERT_EQ(hk::send_packet(fd, &hi, sizeof hi, nullptr, 0), 0);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, support::TIMEOUT_MS), 1);
    hk::Welcome welcome = {};
    bool truncated = false;
    EXPECT_EQ(hk::receive_packet(fd, &welcome, sizeof welcome, &truncated, MSG_DONTWAIT),
              long{sizeof welcome});
    EXPECT_EQ(welcome.result, kernlib::E_OACV);
    EXPECT_EQ(welcome.task, 0);
    close(fd);
    std::string status;
    EXPECT_EQ(hk::control_request(dir.paths(), hk::CONTROL_STATUS, &status, nullptr), 0);
    EXPECT_NE(status.find("tasks: 0 connected"), std::string::npos) << status;
    EXPECT_EQ(hk::stop_kernel(dir.paths(), support::TIMEOUT_MS), 0);
}

INSTANTIATE_TEST_SUITE_P(Exhaustion, ControlLine,
                         ::testing::Values(Starved{"SilentFlood", 0},
                                           Starved{"SilentFloodOutOfDescriptors", 64}),
                         [](const ::testing::TestParamInfo<Starved>& row) {
                             return std::string(row.param.name);
                         });

// A kernel in the foreground whose stderr is a pipe that nobody reads.
class UnreadLog {
  public:
    explicit UnreadLog(const KernelDir& dir)
        : kernel_({.argv = {HOST_KERNEL_PROGRAM, "--dir", dir.paths().dir, "run", "--trace",
                            "--idle-exit", "120"}}) {}

    // What the pipe has held since the last drain, taken now.
    std::string drain() {
        std::string fresh = kernel_.err().substr(drained_);
        drained_ += fresh.size();
        return fresh;
    }
    int wait() { return kernel_.wait(); }

  private:
    support::Process kernel_;
    std::size_t drained_ = 0;
};

TEST(Exhaustion, ALogThatNobodyReadsHoldsUpNothingAndWhatItMissedIsCounted) {
    KernelDir dir;
    UnreadLog kernel(dir);
    eventually([&] { return dir.status().starts_with("host kernel pid"); }, "the kernel listens");
    TaskProcess task(dir);
    ASSERT_TRUE(task.greeting().starts_with("task ")) << task.greeting() << task.console();
    // Far more trace than a pipe holds.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(task.call("get_tid"), "0 " + std::to_string(task.id())) << i;
    }
    std::string status = dir.status();
    EXPECT_NE(status.find(" lines of trace and notes dropped"), std::string::npos) << status;
    std::string log = kernel.drain();
    ASSERT_EQ(task.call("get_tid"), "0 " + std::to_string(task.id()));
    EXPECT_EQ(hk::stop_kernel(dir.paths(), support::TIMEOUT_MS), 0);
    EXPECT_EQ(kernel.wait(), 0);
    log += kernel.drain();
    // Once there is room, the count comes first, then the lines go on whole.
    std::size_t count = log.find(" lines of trace and notes dropped\n");
    ASSERT_NE(count, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_NE(log.find("get_tid(0x", count), std::string::npos);
    EXPECT_NE(log.find("host kernel: stop requested", count), std::string::npos);
}

}  // namespace
