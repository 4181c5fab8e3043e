/*
 * Starts child programs and gathers what they write, either to their end in one call or beside the
 * test. Both ways go through spawn, which puts three given descriptors on 0, 1 and 2, and both
 * then close this process's copies of the child's ends, since a stream reaches its end only when
 * its last writer has gone. run polls output and error together under one deadline, so that
 * neither pipe can fill up unread while it waits on the other. Background reads standard error
 * alone, into one growing text that the waits search from its start.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "support/child_process.h"

extern char** environ;

namespace emulator_test {
namespace {

using child_process::Clock;
using child_process::milliseconds_left;
using child_process::pointers;

// The file actions run in the child in the order added: the directory first, so a relative path is
// looked up from there, and the closing of 3 and up last, since the descriptors to duplicate may
// lie there. argv and env come by value because posix_spawn wants pointers to non-const
// characters.
pid_t spawn(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env,
            int in, int out, int err, const std::string& directory = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(error);
        return -1;
    }
    return pid;
}

// Appends what one read gives; false at the end (or a terminal's EIO once all its
// writers have gone).
bool read_some(int fd, std::string& into) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted read, or one with nothing there yet, leaves the stream open; the caller polls
    // again.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void make_pipe(int fds[2]) {
    // Close-on-exec keeps these ends out of other programs; dup2 in spawn makes copies without the
    // flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        fds[0] = fds[1] = -1;
    }
}

}  // namespace

Finished run(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const RunOptions& options) {
    const std::string& input = options.input;
    const std::optional<Terminal>& terminal = options.terminal;
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(err);
    if (terminal) {
        winsize size = {terminal->rows, terminal->columns, 0, 0};
        // out[0] is the master and out[1] the slave, in the places of a pipe's read and write
        // ends, so the code below serves both.
        if (openpty(&out[0], &out[1], nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return {-1, "", ""};
        }
        termios mode;
        // Set before the child starts, so that its first output is raw already.
        tcgetattr(out[1], &mode);
        cfmakeraw(&mode);
        tcsetattr(out[1], TCSANOW, &mode);
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        fcntl(out[1], F_SETFD, FD_CLOEXEC);
    } else {
        make_pipe(out);
    }
    pid_t pid = spawn(path, argv, env, in[0], out[1], err[1], options.directory);
    // With a copy of out[1] or err[1] still open here, the loop below would see no end and run to
    // its deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small inputs only: they fit in the pipe, so writing them first cannot block.
    if (!input.empty() &&
        write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "cannot give " << path << " its input";
    }
    // The child now reads end of file after the input, or at once when there was none.
    close(in[1]);

    Finished finished = {-1, "", ""};
    auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && pid > 0) {
        // poll skips a negative descriptor and leaves its revents 0; a closed stream left in would
        // wake it every time.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        int left = milliseconds_left(deadline);
        if (left == 0 || poll(fds, 2, left) <= 0) {
            ADD_FAILURE() << path << " did not end within " << TIMEOUT_MS << " ms";
            kill(pid, SIGKILL);
            break;
        }
        // Any event counts, not POLLIN alone: a hangup can come by itself, and the read then finds
        // the end.
        if (out_open && fds[0].revents != 0) {
            out_open = read_some(out[0], finished.out);
        }
        if (err_open && fds[1].revents != 0) {
            err_open = read_some(err[0], finished.err);
        }
    }
    close(out[0]);
    close(err[0]);
    int wait_status = 0;
    if (pid > 0 && waitpid(pid, &wait_status, 0) == pid) {
        // A stream still open means that the loop gave up and killed the child, which counts as -1
        // and not as 128 + 9 = 137.
        finished.status = out_open || err_open ? -1 : child_process::shell_status(wait_status);
    }
    return finished;
}

Background::Background(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
    int err[2];
    make_pipe(err);
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawn(path, argv, env, null_in, null_out, err[1]);
    close(null_in);
    close(null_out);
    close(err[1]);
    err_ = err[0];
}

Background::~Background() {
    if (status_ < 0 && pid_ > 0) {
        stop();
    }
    close(err_);
}

// Makes one read at most. A timeout of 0 takes what is there without waiting.
void Background::take(int timeout_ms) {
    pollfd p = {err_, POLLIN, 0};
    if (!ended_ && poll(&p, 1, timeout_ms) > 0 && !read_some(err_, err_text_)) {
        ended_ = true;
    }
}

// Asks end_of before it looks at the deadline or at ended_, so text that came with the last read
// still counts. Nothing is consumed: a second wait for the same text returns at once with the same
// result.
std::string Background::wait_until(const std::string& what,
                                   const std::function<std::size_t()>& end_of) {
    auto deadline = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    std::size_t end;
    while ((end = end_of()) == std::string::npos) {
        int left = milliseconds_left(deadline);
        if (left == 0 || ended_) {
            ADD_FAILURE() << "no " << what << " on standard error"
                          << (ended_ ? " before it closed" : " in time") << "; it showed: \""
                          << err_text_ << "\"";
            return err_text_;
        }
        take(std::min(left, 100));
    }
    return err_text_.substr(0, end);
}

std::string Background::wait_for_err(const std::string& text) {
    return wait_until("\"" + text + "\"", [&] {
        std::size_t at = err_text_.find(text);
        return at == std::string::npos ? at : at + text.size();
    });
}

std::string Background::wait_for_lines(int count) {
    return wait_until(std::to_string(count) + " lines", [&] {
        std::size_t at = 0;
        // Each turn leaves at just past a newline. For "a\nb\nc" and a count of 2, at goes to 2
        // and then 4, giving "a\nb\n"; an unfinished line does not count.
        for (int i = 0; i < count; ++i, ++at) {
            if ((at = err_text_.find('\n', at)) == std::string::npos) {
                return at;
            }
        }
        return at;
    });
}

std::string Background::err() {
    take(0);
    return err_text_;
}

// A child that has exited but was not waited for keeps its pid: the kill then changes nothing, and
// waitpid gives its own status.
int Background::stop() {
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        int ws = 0;
        waitpid(pid_, &ws, 0);
        status_ = child_process::shell_status(ws);
    }
    return status_;
}

int Background::end_with(int signal) {
    if (status_ >= 0 || pid_ <= 0) {
        return status_;
    }
    kill(pid_, signal);
    return wait_for_end();
}

int Background::wait_for_end() {
    if (status_ >= 0 || pid_ <= 0) {
        return status_;
    }
    // Counts only the sleeps: 2000 rounds of 10 ms make the 20 s.
    for (int waited = 0; waited < TIMEOUT_MS; waited += 10) {
        int ws = 0;
        if (waitpid(pid_, &ws, WNOHANG) == pid_) {
            status_ = child_process::shell_status(ws);
            return status_;
        }
        usleep(10000);
    }
    stop();
    status_ = -1;
    return status_;
}

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& change : changes) {
        std::string name = change.substr(0, change.find('='));
        // The "=" keeps longer names: "A=1" replaces "A=0" but leaves "AB=2". A change without "="
        // only removes, and of two changes to one name the later holds.
        std::erase_if(env, [&](const std::string& s) { return s.starts_with(name + "="); });
        if (change.find('=') != std::string::npos) {
            env.push_back(change);
        }
    }
    return env;
}

}  // namespace emulator_test
