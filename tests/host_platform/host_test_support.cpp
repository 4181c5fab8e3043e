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
#include "support/child_process.h"

namespace host_test {

void LinuxLayerTest::SetUp() { ASSERT_TRUE(host_lowlib::install("host_platform_test")); }

Child::Child(const std::function<int()>& body) : pid_(fork()) {
    if (pid_ == 0) {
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int run_in_child(const std::function<int()>& body) { return Child(body).wait(); }

namespace {

using child_process::pointers;

// Reads both pipes to their ends together, so that neither child output can fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {-1, {}, {}};
    }
    std::vector<std::string> arg_copy = args, env_copy = env;
    std::vector<char*> argv = pointers(arg_copy), envp = pointers(env_copy);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ProgramRun run{0, {}, {}};
    drain(out[0], err[0], run.out, run.err);
    if (waitpid(pid, &run.status, 0) != pid) {
        run.status = -1;
    }
    return run;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/host_platform.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, const std::string& bytes) const {
    std::string full = path_ + "/" + name;
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
}

}  // namespace host_test
