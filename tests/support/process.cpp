/*
 * Runs a child program with its input, output and errors in the test's hands, with time limits on
 * the waits. The constructor forks and keeps the near ends of the pipes as non-blocking
 * descriptors; a descriptor of -1 is closed or was never there. Data moves only inside pump(),
 * which sends pending input and collects both outputs in one round, so neither side stalls on a
 * full pipe while the other waits. The reading, sending and waiting methods are loops around
 * pump() that look at the collected text or the child's state after each round. status_ stays
 * negative until the child is reaped, and after that its pid is not used for signals again.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace support {
namespace {

// The list exec takes: pointers into strings, then a null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        // These point into the strings themselves, so changing or moving a string afterwards would
        // leave a stale pointer in the list.
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Takes in what fd holds now; closes it and sets it to -1 at its end (or a terminal's
// EIO once all its writers have gone).
void take_in(int& fd, std::string& text) {
    char chunk[65536];
    // The descriptor must be non-blocking: the loop reads until EAGAIN says that nothing is left
    // for now, and a blocking read would hang there.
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

void make_pipe(int fds[2]) {
    // Close-on-exec keeps these ends out of other programs the test starts. One that inherited a
    // write end would hold the pipe open, and its reader would never see the end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw Failure(std::string("pipe: ") + std::strerror(errno));
    }
}

// Standard output: a pipe, a raw terminal of the size asked for, or /dev/null (read end
// -1) when discarded.
void make_output(const Launch& launch, int fds[2]) {
    if (launch.discard_output) {
        fds[0] = -1;
        fds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fds[1] < 0) {
            throw Failure(std::string("/dev/null: ") + std::strerror(errno));
        }
        return;
    }
    const std::optional<Terminal>& terminal = launch.terminal;
    if (!terminal) {
        make_pipe(fds);
        return;
    }
    winsize size = {terminal->rows, terminal->columns, 0, 0};
    if (openpty(&fds[0], &fds[1], nullptr, nullptr, &size) != 0) {
        throw Failure(std::string("openpty: ") + std::strerror(errno));
    }
    // Raw mode passes the output through unchanged; by default a terminal would turn each "\n"
    // into "\r\n".
    termios mode;
    tcgetattr(fds[1], &mode);
    cfmakeraw(&mode);
    tcsetattr(fds[1], TCSANOW, &mode);
    // openpty takes no close-on-exec flag, so it is set afterwards.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

}  // namespace

int milliseconds_left(Clock::time_point deadline) {
    // The cast drops fractions, so 0.4 ms left counts as 0 and callers treat the time as used up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int shell_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    // A child killed by SIGKILL, which is 9, gives 137.
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

// A change "NAME=value" sets a variable and a bare "NAME" removes it. Changes apply in order, so
// the last one for a name wins.
std::vector<std::string> environment(const std::vector<std::string>& changes, bool inherit) {
    std::vector<std::string> env;
    if (inherit) {
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
    }
    for (const std::string& change : changes) {
        std::string name = change.substr(0, change.find('='));
        // The "=" belongs to the match, so a change to PATH leaves PATH_INFO alone.
        std::erase_if(env, [&](const std::string& s) { return s.starts_with(name + "="); });
        if (change.find('=') != std::string::npos) {
            env.push_back(change);
        }
    }
    return env;
}

Process::Process(const Launch& launch) : interactive_(launch.interactive), input_(launch.input) {
    if (launch.argv.empty()) {
        throw Failure("a launch without argv");
    }
    if (launch.discard_output && launch.terminal) {
        throw Failure("a launch with its output both discarded and on a terminal");
    }
    int in[2], out[2], err[2];
    make_pipe(in);
    make_output(launch, out);
    if (launch.discard_output) {
        err[0] = -1;
        // A second descriptor for the same /dev/null, so that out[1] and err[1] can each be closed
        // once below.
        err[1] = dup(out[1]);
    } else {
        make_pipe(err);
    }
    // The lists are built before the fork: in a program with threads, the child could find the
    // allocator's lock held and hang. args and env must stay in place until exec, as argv and envp
    // point into them.
    std::vector<std::string> args = launch.argv;
    std::string program = launch.program.empty() ? launch.argv[0] : launch.program;
    std::vector<std::string> env = environment(launch.env, !launch.exact_env);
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
        // If the test died between fork and prctl, no death signal will come any more, so the
        // child checks for a new parent and ends by itself.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close_range(3, ~0U, 0);  // a program starts with its three descriptors only
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) {
            _exit(127);
        }
        execvpe(program.c_str(), argv.data(), envp.data());
        // Reached only when exec fails. As with a failed chdir, the caller sees status 127 and not
        // a Failure; _exit leaves the exit handlers and output buffers copied from the test alone.
        _exit(127);
    }
    // The child's ends must be closed here, or the test itself would keep the output pipes open
    // and never see their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
        }
    }
    // May fail and give -1; wait() then polls more often instead.
    pidfd_ = pidfd_open(pid_, 0);
    // With nothing to send now or later, the child finds the end of its input at once.
    if (input_.empty() && !launch.interactive) {
        close_input();
    }
}

Process::~Process() {
    // A child not yet reaped is killed and reaped here, so no process or zombie outlives the
    // object.
    if (status_ < 0) {
        kill_now();
    }
    for (int fd : {in_, out_, err_, pidfd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// One round: waits up to timeout_ms for something to happen, then moves what it can in each
// direction. Returns false when there was nothing to wait on, and then it has not slept. watch_end
// is for wait() alone: a pidfd stays readable once the child has ended, so in the other loops poll
// would return at once every time.
bool Process::pump(int timeout_ms, bool watch_end) {
    bool writing = in_ >= 0 && input_sent_ < input_.size();
    pollfd fds[4];
    nfds_t count = 0;
    if (watch_end && pidfd_ >= 0) {
        fds[count++] = {pidfd_, POLLIN, 0};
    }
    if (out_ >= 0) {
        fds[count++] = {out_, POLLIN, 0};
    }
    if (err_ >= 0) {
        fds[count++] = {err_, POLLIN, 0};
    }
    if (writing) {
        fds[count++] = {in_, POLLOUT, 0};
    }
    if (count == 0) {
        return false;
    }
    if (poll(fds, count, timeout_ms) < 0 && errno != EINTR) {
        throw Failure(std::string("poll: ") + std::strerror(errno));
    }
    // Tried whatever poll reported; with non-blocking descriptors an idle one costs just one read.
    if (out_ >= 0) {
        take_in(out_, out_text_);
    }
    if (err_ >= 0) {
        take_in(err_, err_text_);
    }
    if (writing) {
        // May take only part of the text; input_sent_ marks where the next round goes on.
        ssize_t n = write(in_, input_.data() + input_sent_, input_.size() - input_sent_);
        if (n > 0) {
            input_sent_ += static_cast<std::size_t>(n);
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
            (!interactive_ && input_sent_ == input_.size())) {
            close_input();  // a reader that has gone, or the end of the input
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

// Searches all of stderr so far, so text that came before the call counts, and a repeated wait for
// the same text returns at once. found is a plain function pointer, so its lambdas cannot capture
// and get what they look for as a string.
std::size_t Process::wait_on_err(std::size_t (*found)(const std::string&, const std::string&),
                                 const std::string& what, const std::string& wanted,
                                 int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::size_t end = found(err_text_, what);
        if (end != std::string::npos) {
            return end;
        }
        int left = milliseconds_left(deadline);
        bool open = err_ >= 0;
        // The search comes first in each round, so text that arrives together with the end of
        // stderr is still found before this gives up.
        if (left == 0 || !open || !pump(std::min(left, 100))) {
            throw Failure(wanted + (open ? " never came" : " did not come before it closed") +
                          " on stderr of " + std::to_string(pid_) + "; it holds:\n" + err_text_);
        }
    }
}

std::string Process::wait_for_err(const std::string& text, int timeout_ms) {
    auto end_of_text = [](const std::string& err, const std::string& t) {
        std::size_t at = err.find(t);
        return at == std::string::npos ? at : at + t.size();
    };
    std::size_t end = wait_on_err(end_of_text, text, "\"" + text + "\"", timeout_ms);
    return err_text_.substr(0, end);
}

std::string Process::wait_for_err_line(const std::string& prefix, int timeout_ms) {
    auto whole_line = [](const std::string& err, const std::string& p) {
        // A line counts only once its newline has come, so the caller never gets half a value.
        // With "a\nport 80\n" and the prefix "port ", the second line starts at 2, the result is
        // 7, and the caller returns "80".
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
    std::size_t at = wait_on_err(whole_line, prefix, "a line \"" + prefix + "...\"", timeout_ms);
    return err_text_.substr(at, err_text_.find('\n', at) - at);
}

std::string Process::wait_for_err_lines(int count, int timeout_ms) {
    std::string lines = std::to_string(count);
    auto end_of_lines = [](const std::string& err, const std::string& n) {
        std::size_t at = 0;
        // Each step moves just past a newline: for 2 lines of "a\nb\nc" the position goes to 2,
        // then 4, and "a\nb\n" is returned.
        for (int i = 0; i < std::stoi(n); ++i, ++at) {
            if ((at = err.find('\n', at)) == std::string::npos) {
                return at;
            }
        }
        return at;
    };
    std::size_t end = wait_on_err(end_of_lines, lines, lines + " lines", timeout_ms);
    return err_text_.substr(0, end);
}

std::optional<std::string> Process::read_out_line(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // out_read_ marks the end of the lines already handed out. Buffered lines are still
        // returned after stdout has closed; then comes nullopt, and a last line without a newline
        // is left to out().
        std::size_t newline = out_text_.find('\n', out_read_);
        if (newline != std::string::npos) {
            std::string line = out_text_.substr(out_read_, newline - out_read_);
            out_read_ = newline + 1;
            return line;
        }
        if (out_ < 0) {
            return std::nullopt;
        }
        int left = milliseconds_left(deadline);
        if (left == 0) {
            throw Failure("no line on stdout of " + std::to_string(pid_) + "; stderr holds:\n" +
                          err_text_);
        }
        pump(std::min(left, 100));
    }
}

// Needs an interactive launch: otherwise pump() closes the input once all is sent, and the last
// check throws. Returning means that the pipe took the text, not that the child has read it.
void Process::send(const std::string& text, int timeout_ms) {
    if (in_ < 0) {
        throw Failure("the input of " + std::to_string(pid_) + " is closed");
    }
    input_ += text;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (in_ >= 0 && input_sent_ < input_.size()) {
        int left = milliseconds_left(deadline);
        if (left == 0) {
            throw Failure(std::to_string(pid_) + " does not take its input");
        }
        pump(std::min(left, 100));
    }
    if (in_ < 0) {
        throw Failure(std::to_string(pid_) + " closed its input");
    }
}

void Process::close_input() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Keeps both outputs flowing until the child ends, or kills it and throws at the deadline. It does
// not close an interactive input, so a child that reads to the end needs close_input() first.
// Later calls return the same status.
int Process::wait(int timeout_ms) {
    if (waited_) {
        return shell_status(status_);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended()) {
        // Without a pidfd, a process that has ended but whose pipes stay open is found
        // by polling.
        int round_ms = pidfd_ >= 0 ? 100 : 10;
        if (!pump(std::min(milliseconds_left(deadline), round_ms), true)) {
            usleep(1000);  // nothing left to wait on
        }
        // Asked again after the round, so a child that ended just at the deadline is not reported
        // as late.
        if (!ended() && milliseconds_left(deadline) == 0) {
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
    waited_ = true;
    return shell_status(status_);
}

bool Process::ended() {
    int status = 0;
    // Reaps the child at most once and keeps the raw status, where exit code 3 is 768;
    // shell_status() decodes it.
    if (status_ < 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
    }
    return status_ >= 0;
}

int Process::end_with(int signal, int timeout_ms) {
    // A reaped pid may already belong to another process, and kill with 0 or -1 would reach far
    // more than the child.
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, signal);
    }
    return wait(timeout_ms);
}

void Process::kill_now() {
    if (status_ >= 0 || pid_ <= 0) {
        return;
    }
    kill(pid_, SIGKILL);
    int status = 0;
    // Waits without a limit, since SIGKILL cannot be caught or ignored.
    if (waitpid(pid_, &status, 0) == pid_) {
        status_ = status;
        waited_ = true;  // its output is what has come so far
    }
}

Result run(const Launch& launch, int timeout_ms) {
    Process process(launch);
    // wait() comes first because it also drains the pipes, so the result holds the output up to
    // the end. On a timeout its Failure passes through and there is no Result.
    int status = process.wait(timeout_ms);
    return {status, process.out(), process.err()};
}

}  // namespace support
