/*
 * Runs a program as a child with its three standard streams on pipes, and gives tests temporary
 * directories and file access. The constructor forks and keeps the parent's pipe ends; after that,
 * data moves only in pump, which feeds the input and collects both outputs, so the waiting methods
 * call it in their loops. A descriptor of -1 is a closed pipe, and a negative status_ is a child
 * not yet reaped, which the destructor kills.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace e2e {
namespace {

using child_process::Clock;
using child_process::milliseconds_left;
using child_process::pointers;

// Takes in what fd holds now; closes it and sets it to -1 at its end.
void take_in(int& fd, std::string& text) {
    // The descriptor must be non-blocking: the loop reads until the pipe is empty, and a blocking
    // read would hang there.
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        close(fd);
        fd = -1;
        return;
    }
}

}  // namespace

int shell_status(int wait_status) { return child_process::shell_status(wait_status); }

Process::Process(const Launch& launch) : input_(launch.input) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw Failure(std::string("pipe: ") + std::strerror(errno));
    }
    // Built before the fork, so the child allocates no memory between fork and execve.
    std::vector<std::string> args = launch.argv;
    std::vector<std::string> env = child_process::environment(launch.env, !launch.exact_env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw Failure(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        // Dies with the test, even when the test itself is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would ever come; a
        // changed parent pid shows it.
        if (getppid() != parent) {
            _exit(127);
        }
        // The copies made by dup2 lack the close-on-exec flag of the originals, so they survive
        // execve.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close_range(3, ~0U, 0);  // a program starts with its three descriptors only
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) {
            _exit(127);
        }
        // A failed chdir or execve shows only as exit status 127; _exit keeps the child from
        // running the parent's exit handlers or flushing its buffers.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end of the output pipes, reading them would never reach the
    // end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // Each end of a pipe has its own flags, so the child's ends stay blocking.
    for (int fd : {in_, out_, err_}) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    if (input_.empty()) {
        close(in_);
        in_ = -1;
    }
}

Process::~Process() {
    if (status_ < 0) {
        kill_now();
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// False means that all three pipes are closed; true does not promise that anything moved.
bool Process::pump(int timeout_ms) {
    pollfd fds[3];
    nfds_t count = 0;
    if (out_ >= 0) {
        fds[count++] = {out_, POLLIN, 0};
    }
    if (err_ >= 0) {
        fds[count++] = {err_, POLLIN, 0};
    }
    if (in_ >= 0) {
        fds[count++] = {in_, POLLOUT, 0};
    }
    if (count == 0) {
        return false;
    }
    if (poll(fds, count, timeout_ms) < 0 && errno != EINTR) {
        throw Failure(std::string("poll: ") + std::strerror(errno));
    }
    if (out_ >= 0) {
        take_in(out_, out_text_);
    }
    if (err_ >= 0) {
        take_in(err_, err_text_);
    }
    if (in_ >= 0) {
        // A pipe may take only part of the input: if 65536 of 100000 bytes go now, the next call
        // sends the other 34464.
        ssize_t n = write(in_, input_.data() + input_sent_, input_.size() - input_sent_);
        if (n > 0) {
            input_sent_ += static_cast<std::size_t>(n);
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_sent_ == input_.size()) {
            close(in_);  // the end of the input, or a reader that has gone
            in_ = -1;
        }
    }
    return true;
}

const std::string& Process::out() {
    pump(0);
    return out_text_;
}

const std::string& Process::err() {
    pump(0);
    return err_text_;
}

std::size_t Process::wait_on_err(std::size_t (*found)(const std::string&, const std::string&),
                                 const std::string& what, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searched before pumping, so text that came earlier counts, and so does text taken in
        // just before the pipes closed.
        std::size_t at = found(err_text_, what);
        if (at != std::string::npos) {
            return at;
        }
        int left = milliseconds_left(deadline);
        if (left == 0 || !pump(left)) {
            throw Failure("\"" + what + "\" never came on stderr of " + std::to_string(pid_) +
                          "; it holds:\n" + err_text_);
        }
    }
}

void Process::wait_for_err(const std::string& text, int timeout_ms) {
    wait_on_err([](const std::string& err, const std::string& t) { return err.find(t); }, text,
                timeout_ms);
}

std::string Process::wait_for_err_line(const std::string& prefix, int timeout_ms) {
    // Only a line with its newline counts, so a half-written value is never returned. With prefix
    // "port " and "start\nport 12\n", the second line starts at 6, the result is 11, and the
    // caller cuts out "12".
    auto whole_line = [](const std::string& err, const std::string& p) {
        for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
            std::size_t end = err.find('\n', at);
            if (end == std::string::npos) {
                break;
            }
            if (err.compare(at, p.size(), p) == 0) {
                return at + p.size();
            }
        }
        return std::string::npos;
    };
    std::size_t at = wait_on_err(whole_line, prefix, timeout_ms);
    return err_text_.substr(at, err_text_.find('\n', at) - at);
}

int Process::wait(int timeout_ms) {
    if (status_ >= 0) {
        return shell_status(status_);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Pumping goes on during the wait because a child blocked on a full pipe would never end;
        // the short timeout lets waitpid notice an exit soon.
        if (!pump(10)) {
            usleep(1000);  // no pipe left open to wait on
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            break;
        }
        if (milliseconds_left(deadline) == 0) {
            kill_now();
            throw Failure("process " + std::to_string(pid_) + " did not end; its stderr:\n" +
                          err_text_);
        }
    }
    // What a process wrote just before it ended is still in the pipes.
    while (pump(0) && (out_ >= 0 || err_ >= 0)) {
        if (milliseconds_left(deadline) == 0) {
            break;  // a descendant holds the pipes open
        }
    }
    return shell_status(status_);
}

void Process::kill_now() {
    // A reaped pid may belong to another process by now, and kill with 0 or -1 would signal a
    // whole group or more.
    if (status_ >= 0 || pid_ <= 0) {
        return;
    }
    kill(pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
        status_ = status;
    }
}

Result run(const Launch& launch, int timeout_ms) {
    Process process(launch);
    int status = process.wait(timeout_ms);
    return {status, process.out(), process.err()};
}

TempDir::TempDir() {
    // An array, since mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw Failure(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, const std::string& bytes) const {
    std::string full = path_ + "/" + name;
    std::ofstream file(full, std::ios::binary);
    file << bytes;
    if (!file) {
        throw Failure("cannot write " + full);
    }
    return full;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    text << file.rdbuf();
    return text.str();
}

}  // namespace e2e
