// The kernel's files removed while it runs, as a cleaner of the temporary directory would
// remove them: its lock, its socket, or both. There stays one kernel per directory, and
// its tasks and new ones reach it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/control.h"
#include "host_kernel/protocol.h"
#include "ramdisk.h"

namespace {

namespace hk = host_kernel;
using Clock = std::chrono::steady_clock;

support::Result host_kernel(const support::KernelDir& kernel,
                            const std::vector<std::string>& args) {
    support::Launch launch;
    launch.argv = {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return support::run(launch);
}

// The pid of the kernel that answers on the socket, or 0.
int answering_pid(const support::KernelDir& kernel) {
    int pid = 0;
    return hk::control_request(kernel.paths(), hk::CONTROL_STATUS, nullptr, &pid) == 0 ? pid : 0;
}

// Whether someone holds the lock at the path (the file there, whichever it is).
bool lock_held(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // lets go of the lock if this took it
    return held;
}

bool eventually(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Removal {
    const char* name;
    bool lock;
    bool socket;
    bool directory;  // with everything in it
    bool control;    // the control socket
};

bool is_socket(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void PrintTo(const Removal& removal, std::ostream* out) { *out << removal.name; }

class KernelFilesRemoved : public ::testing::TestWithParam<Removal> {};

TEST_P(KernelFilesRemoved, TheKernelMakesThemAgainAndStaysTheOnlyOneAndReachable) {
    const Removal& removal = GetParam();
    support::KernelDir kernel;
    kernel.start();
    e2e::Driver driver(kernel, {});
    const int pid = answering_pid(kernel);
    ASSERT_GT(pid, 0);
    if (removal.lock) {
        ASSERT_EQ(unlink(kernel.paths().lock.c_str()), 0);
    }
    if (removal.socket) {
        ASSERT_EQ(unlink(kernel.paths().socket.c_str()), 0);
    }
    if (removal.control) {
        ASSERT_EQ(unlink(kernel.paths().control.c_str()), 0);
    }
    if (removal.directory) {
        // Out of the way first: the kernel may make its files again while they go.
        std::string away = kernel.base() + "/removed";
        ASSERT_EQ(rename(kernel.paths().dir.c_str(), away.c_str()), 0);
        ASSERT_GT(std::filesystem::remove_all(away), 0u);
    }
    if (!removal.socket) {
        // A starter at once, before the kernel may have noticed: the old socket answers.
        support::Result start = host_kernel(kernel, {"start"});
        EXPECT_EQ(start.status, 0) << start.err;
        EXPECT_NE(start.err.find("already running"), std::string::npos) << start.out << start.err;
        EXPECT_EQ(kernel.kernel_processes(), 1);
    }
    EXPECT_TRUE(eventually([&] {
        return answering_pid(kernel) == pid && lock_held(kernel.paths().lock) &&
               is_socket(kernel.paths().control);
    })) << "pid "
        << answering_pid(kernel) << " answers, lock held " << lock_held(kernel.paths().lock);

    // Now a starter finds the lock held, and tasks reach the kernel that serves them.
    support::Result start = host_kernel(kernel, {"start"});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_NE(start.err.find("already running"), std::string::npos) << start.out << start.err;
    EXPECT_EQ(kernel.kernel_processes(), 1);
    support::Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, "2097152\n");
    EXPECT_EQ(answering_pid(kernel), pid);
}

INSTANTIATE_TEST_SUITE_P(Faults, KernelFilesRemoved,
                         ::testing::Values(Removal{"Lock", true, false, false, false},
                                           Removal{"Socket", false, true, false, false},
                                           Removal{"LockAndSocket", true, true, false, false},
                                           Removal{"Directory", true, true, true, true},
                                           Removal{"ControlSocket", false, false, false, true}),
                         [](const ::testing::TestParamInfo<Removal>& row) {
                             return std::string(row.param.name);
                         });

// While the kernel cannot mend its socket (it is stopped), status, stop and start say what
// holds the directory instead of "not running" or "already running".
TEST(KernelFilesRemoved, WhileTheSocketIsGoneStatusStopAndStartNameTheKernelThatHoldsIt) {
    support::KernelDir kernel;
    kernel.start();
    const int pid = answering_pid(kernel);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    struct Resumed {
        int pid;
        ~Resumed() { kill(pid, SIGCONT); }
    } resumed{pid};
    ASSERT_EQ(unlink(kernel.paths().socket.c_str()), 0);
    const std::string said = "a kernel (pid " + std::to_string(pid) +
                             ") holds the lock but its socket " + kernel.paths().socket +
                             " is gone";
    for (const char* command : {"status", "stop", "start"}) {
        SCOPED_TRACE(command);
        support::Result result = host_kernel(kernel, {command});
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
    }
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return answering_pid(kernel) == pid; }));
    support::Result stop = host_kernel(kernel, {"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(kernel.kernel_processes(), 0);
}

bool process_gone(int pid) {
    std::string stat;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::getline(in, stat);
    std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// A kernel stopped while its lock and socket are removed and a second kernel starts in
// the directory: resumed, the first finds itself replaced and ends, and the log that both
// wrote into holds whole lines only, the new kernel's first.
TEST(KernelFilesRemoved, AKernelReplacedWhileStoppedEndsAndTheLogKeepsWholeLines) {
    support::KernelDir kernel;
    kernel.start();
    const int first = answering_pid(kernel);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGSTOP), 0);
    struct Resumed {
        int pid;
        ~Resumed() { kill(pid, SIGCONT); }
    } resumed{first};
    ASSERT_EQ(unlink(kernel.paths().lock.c_str()), 0);
    ASSERT_EQ(unlink(kernel.paths().socket.c_str()), 0);
    support::Result start = host_kernel(kernel, {"start"});
    ASSERT_EQ(start.status, 0) << start.err;
    const int second = answering_pid(kernel);
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first);
    ASSERT_EQ(kill(first, SIGCONT), 0);

    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    EXPECT_EQ(kernel.kernel_processes(), 1);
    EXPECT_EQ(answering_pid(kernel), second);
    EXPECT_EQ(hk::lock_holder(kernel.paths()), second);
    ASSERT_EQ(host_kernel(kernel, {"stop"}).status, 0);

    std::ifstream in(kernel.paths().log);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("host kernel: pid " + std::to_string(second) + ",", 0), 0u)
        << lines[0];
    for (const std::string& text : lines) {
        EXPECT_EQ(text.find('\0'), std::string::npos) << "a line written over";
        EXPECT_EQ(text.rfind("host kernel: ", 0), 0u) << text;
    }
}

}  // namespace
