/*
 * Installs the Linux layer for a test and runs work in forked children whose wait is bounded. A
 * child's end is recorded once it has been reaped, so the destructor kills and reaps one that is
 * still running or stopped.
 */
#include "host_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_lowlib.h"

namespace host_test {

void LinuxLayerTest::SetUp() { ASSERT_TRUE(host_lowlib::install("host_platform_test")); }

Child::Child(const std::function<int()>& body) : pid_(fork()) {
    if (pid_ == 0) {
        // Leaves without the exit handlers and buffered output that fork copied from the test
        // process.
        _exit(body());
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ended_ = true;
    }
}

Child::~Child() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Child::wait(int options) {
    if (ended_) {
        return -1;
    }
    // Bounded, so that a child stuck by a fault of the layer fails the test rather than
    // holding up the run.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid_, &status, options | WNOHANG);
        if (got == pid_) {
            // A stopped child is still alive, so a later wait may follow and the destructor still
            // has it to reap.
            ended_ = !WIFSTOPPED(status);
            return status;
        }
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return -1;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "child " << pid_ << " did not end; killed";
            return -1;  // the destructor kills it
        }
        // Polling with WNOHANG is what lets the time limit apply.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int run_in_child(const std::function<int()>& body) { return Child(body).wait(); }

}  // namespace host_test
