// The call path in shared memory: what a task can do to its own region harms only itself,
// a task that dies in the middle of a call is cleaned up, tasks asleep on their futexes
// learn at once that the kernel has gone, and the descriptors of the path are the task's
// and the kernel's alone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/control.h"
#include "host_kernel/protocol.h"
#include "host_kernel/region.h"
#include "raw_task.h"
#include "support/task_process.h"

namespace {

using hk_test::RawTask;
using support::code;
using support::hex;
using support::KernelDir;
using support::TaskProcess;
namespace hk = host_kernel;
namespace fn = kernlib::fn;

int kernel_pid(const KernelDir& dir) {
    int pid = 0;
    return hk::control_request(dir.paths(), hk::CONTROL_STATUS, nullptr, &pid) == 0 ? pid : -1;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the process sleeps in a futex wait (its answer is not there, its spin over).
bool sleeps_on_futex(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file("/proc/" + std::to_string(pid) + "/wchan").find("futex") !=
            std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class Region : public ::testing::Test {
  protected:
    KernelDir dir;
};

TEST_F(Region, AScribblingTaskHarmsOnlyItself) {
    dir.start();
    TaskProcess honest(dir), peer(dir);
    ASSERT_EQ(honest.call("cre_mbf 100 4096 1024"), "0");
    RawTask raw(dir.paths());
    ASSERT_TRUE(raw.linked());
    ASSERT_EQ(raw.welcome.result, kernlib::E_OK);
    std::string task = std::to_string(raw.welcome.task);

    // The reply area cannot be made writable, and neither area can change its size.
    EXPECT_EQ(
        mmap(nullptr, hk::REPLY_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, raw.reply_fd(), 0),
        MAP_FAILED);
    EXPECT_NE(ftruncate(raw.call_fd(), 4096), 0);
    EXPECT_NE(ftruncate(raw.reply_fd(), 1 << 20), 0);

    // A thread writes garbage over the whole call area, the posted number included, while
    // this one posts calls and rings; meanwhile two honest tasks exchange exact messages.
    std::atomic<bool> stop{false};
    std::thread scribbler([&] {
        std::mt19937 random(13);
        auto* bytes = reinterpret_cast<unsigned char*>(&raw.call_area());
        while (!stop.load()) {
            for (std::size_t i = 0; i < 256; ++i) {
                std::size_t at = random() % sizeof(hk::CallArea);
                __atomic_store_n(&bytes[at], static_cast<unsigned char>(random()),
                                 __ATOMIC_RELAXED);
            }
            std::memset(&raw.call_area().header, 0xff, sizeof(hk::CallHeader));
        }
    });
    for (int round = 0; round < 200; ++round) {
        raw.post(fn::snd_mbf, 3, {100, 70000, 0}, 70000, std::string(64, 'x'));
        std::string message = "round " + std::to_string(round);
        ASSERT_EQ(honest.call("snd 100 " + std::to_string(message.size()) + " " + hex(message)),
                  "0");
        ASSERT_EQ(peer.call("rcv 100 1024"),
                  "0 " + std::to_string(message.size()) + " " + hex(message));
    }
    stop = true;
    scribbler.join();
    EXPECT_TRUE(raw.closed() || raw.welcome.task > 0);
    // Whatever the kernel made of the garbage, it serves the others as before.
    ASSERT_EQ(honest.call("get_tid"), "0 " + std::to_string(honest.id()));
    std::string status = dir.status();
    EXPECT_NE(status.find("task " + std::to_string(peer.id()) + " pid"), std::string::npos)
        << status;
}

TEST_F(Region, AMessageChangedWhileTheKernelReadsArrivesAsOneOfItsVersions) {
    dir.start();
    TaskProcess receiver(dir);
    ASSERT_EQ(receiver.call("cre_mbf 100 0 4096"), "0");
    RawTask raw(dir.paths());
    ASSERT_TRUE(raw.linked());
    // The receiver waits, so the message is copied the moment the kernel takes the call,
    // while this thread rewrites its bytes; what arrives is the kernel's own copy.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        char fill = 'a';
        while (!stop.load()) {
            std::memset(raw.call_area().data, fill, 4096);
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
        }
    });
    for (int round = 0; round < 20; ++round) {
        receiver.send("rcv 100 4096");
        dir.wait_for_task(receiver.id(), "waits rcv_mbf");
        raw.post(fn::snd_mbf, 3, {100, 4096, 0}, 4096, "");
        ASSERT_EQ(raw.answer(), "0");
        std::string answer = receiver.receive();
        ASSERT_TRUE(answer.starts_with("0 4096 ")) << answer;
    }
    stop = true;
    writer.join();
}

TEST_F(Region, ATaskThatDiesInTheMiddleOfACallIsCleanedUp) {
    dir.start();
    TaskProcess owner(dir);
    ASSERT_EQ(owner.call("cre_mbf 100 64 8"), "0");
    ASSERT_EQ(owner.call("cre_mbf 101 0 8"), "0");
    // Children that post a call and die before, while or after the kernel takes it: one
    // that would be stored, one that would wait in the kernel.
    for (int i = 0; i < 20; ++i) {
        pid_t child = fork();
        if (child == 0) {
            RawTask raw(dir.paths());
            raw.post(fn::snd_mbf, 3, {i % 2 == 0 ? 100 : 101, 4, 0}, 4, "dead");
            if (i % 4 < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    dir.wait_for_status("tasks: 1 connected");
    // Nothing waits in the kernel any more; what was stored is whole.
    std::string status = dir.status();
    EXPECT_NE(status.find("mbf 101 owner task " + std::to_string(owner.id()) +
                          " (hk_test_task), size 0, max message 8, holds 0 bytes in 0 messages, "
                          "senders waiting 0, receivers waiting 0"),
              std::string::npos)
        << status;
    for (;;) {
        std::string got = owner.call("prcv 100 8");
        if (got != "0 4 " + hex("dead")) {
            EXPECT_EQ(got, code(kernlib::E_TMOUT) + " -1 -");
            break;
        }
    }
    EXPECT_EQ(owner.call("psnd 101 4 " + hex("next")), code(kernlib::E_TMOUT));
}

struct Ending {
    const char* name;
    bool kill;
};

class KernelGone : public ::testing::TestWithParam<Ending> {
  protected:
    KernelDir dir;
};

TEST_P(KernelGone, TasksAsleepOnTheirFutexesEndAtOnce) {
    dir.start();
    std::vector<std::unique_ptr<TaskProcess>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(std::make_unique<TaskProcess>(dir));
        std::string port = std::to_string(100 + i);
        ASSERT_EQ(tasks.back()->call("cre_mbf " + port + " 0 8"), "0");
        tasks.back()->send(i % 2 == 0 ? "rcv " + port + " 8" : "slp");
    }
    for (auto& task : tasks) {
        ASSERT_TRUE(sleeps_on_futex(task->pid())) << task->pid();
    }
    auto begun = std::chrono::steady_clock::now();
    if (GetParam().kill) {
        int pid = kernel_pid(dir);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    } else {
        ASSERT_EQ(hk::stop_kernel(dir.paths(), support::TIMEOUT_MS), 0);
    }
    for (auto& task : tasks) {
        EXPECT_EQ(task->wait_exit(), hk::EXIT_KERNEL_LOST);
        EXPECT_NE(task->console().find("connection to the kernel lost"), std::string::npos);
    }
    // At once: no time-out or polling period stands between the end and the tasks' exits.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Region, KernelGone,
                         ::testing::Values(Ending{"Stopped", false}, Ending{"Killed", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Region, ATaskTerminatedWhileAsleepEndsWithItsStatus) {
    dir.start();
    TaskProcess killer(dir), victim(dir);
    victim.send("slp");
    ASSERT_TRUE(sleeps_on_futex(victim.pid()));
    ASSERT_EQ(killer.call("ter_tsk " + std::to_string(victim.id())), "0");
    EXPECT_EQ(victim.wait_exit(), hk::EXIT_TERMINATED);
}

// Every descriptor of a process that is not 0, 1 or 2: whether it is close-on-exec.
std::vector<std::pair<int, bool>> own_descriptors(pid_t pid) {
    std::vector<std::pair<int, bool>> found;
    std::string base = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* listing = opendir(base.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = std::atoi(entry->d_name);
        std::string info = read_file(base + "/" + entry->d_name);
        std::size_t flags = info.find("flags:");
        long value = flags == std::string::npos ? 0 : std::strtol(&info[flags + 6], nullptr, 8);
        found.push_back({fd, (value & O_CLOEXEC) != 0});
    }
    closedir(listing);
    return found;
}

TEST_F(Region, TheTasksAndTheKernelsDescriptorsLieAboveTwoAndCloseOnExec) {
    dir.start();
    TaskProcess task(dir);
    ASSERT_EQ(task.call("cre_mbf 100 0 8"), "0");
    int kernel = kernel_pid(dir);
    ASSERT_GT(kernel, 0);
    for (pid_t pid : {task.pid(), static_cast<pid_t>(kernel)}) {
        std::vector<std::pair<int, bool>> fds = own_descriptors(pid);
        EXPECT_GE(fds.size(), 5u) << pid;
        for (auto [fd, cloexec] : fds) {
            if (fd > STDERR_FILENO) {
                EXPECT_TRUE(cloexec) << "pid " << pid << " descriptor " << fd;
            }
        }
    }
    // The regions are memfds, not files that anyone could open by a path.
    std::string maps = read_file("/proc/" + std::to_string(task.pid()) + "/maps");
    EXPECT_NE(maps.find("/memfd:itron-call"), std::string::npos) << maps;
    EXPECT_NE(maps.find("/memfd:itron-reply"), std::string::npos) << maps;
}

}  // namespace
