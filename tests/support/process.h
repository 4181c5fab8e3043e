// Programs run as child processes for the tests and benchmarks: a given environment,
// input from a pipe, output from pipes (or standard output from a terminal of a given
// size), and every wait bounded. A wait that runs out, or a process that cannot be
// started, throws Failure, which GoogleTest reports as a failure of the test; a process
// still running when its object goes is killed, and every process dies with its test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

constexpr int TIMEOUT_MS = 20000;

using Clock = std::chrono::steady_clock;

// What is left until deadline, never below 0.
int milliseconds_left(Clock::time_point deadline);

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Terminal {
    unsigned short rows;
    unsigned short columns;
};

struct Launch {
    std::vector<std::string> argv;  // argv[0] is the program, found on PATH without a slash
    // The file to run when it is not argv[0] (a program shown another name).
    std::string program = {};
    // The environment: the test's own changed by these, or exactly these. NAME=value sets
    // NAME; a NAME alone removes it.
    std::vector<std::string> env = {};
    bool exact_env = false;
    std::string cwd = {};    // empty: the test's own
    std::string input = {};  // standard input; its end follows these bytes
    // Standard output as a terminal of this size in raw mode (no translation of newlines)
    // rather than a pipe.
    std::optional<Terminal> terminal = {};
    // Standard input stays open after input, for send(), until close_input().
    bool interactive = false;
    // Standard output and error to /dev/null rather than pipes: output that nobody reads,
    // as that of a benchmark's programs, costs no copies then.
    bool discard_output = false;
};

struct Result {
    int status;  // shell_status
    std::string out;
    std::string err;
};

// The exit status as a shell shows it: the status, or 128 + the signal; -1 for neither.
int shell_status(int wait_status);

// This process's environment changed as Launch::env says, or only the changes.
std::vector<std::string> environment(const std::vector<std::string>& changes, bool inherit = true);

class Process {
  public:
    explicit Process(const Launch& launch);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Everything the process has written so far, taking in what is there now.
    const std::string& out();
    const std::string& err();
    // Waits until standard error holds text: standard error up to and including it.
    std::string wait_for_err(const std::string& text, int timeout_ms = TIMEOUT_MS);
    // Waits until standard error holds a whole line that begins with prefix: the rest of
    // that line, without its newline.
    std::string wait_for_err_line(const std::string& prefix, int timeout_ms = TIMEOUT_MS);
    // Waits until standard error holds count whole lines: those lines.
    std::string wait_for_err_lines(int count, int timeout_ms = TIMEOUT_MS);
    // Standard output's next whole line, without its newline, once it has come; none when
    // standard output ends first.
    std::optional<std::string> read_out_line(int timeout_ms = TIMEOUT_MS);
    // Writes text to standard input (interactive launches), waiting while the pipe is full.
    void send(const std::string& text, int timeout_ms = TIMEOUT_MS);
    void close_input();
    // Waits for the end, taking in all output: shell_status. Kills the process and throws
    // when it does not end in time.
    int wait(int timeout_ms = TIMEOUT_MS);
    // Whether it has ended, without waiting; wait() then gives its status at once.
    bool ended();
    // Sends the signal, then waits as wait does.
    int end_with(int signal, int timeout_ms = TIMEOUT_MS);
    void kill_now();

  private:
    // Waits until found(stderr so far, what) gives the end of what is wanted.
    std::size_t wait_on_err(std::size_t (*found)(const std::string&, const std::string&),
                            const std::string& what, const std::string& wanted, int timeout_ms);
    // One poll round, which the process's end also closes when watch_end; false when
    // nothing is left to do.
    bool pump(int timeout_ms, bool watch_end = false);
    bool interactive_;
    pid_t pid_ = -1;
    int pidfd_ = -1;  // readable once the process has ended; -1 where there are none
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string input_;
    std::size_t input_sent_ = 0;
    std::string out_text_;
    std::size_t out_read_ = 0;  // what read_out_line has given
    std::string err_text_;
    int status_ = -1;
    bool waited_ = false;  // status_ known and the pipes taken in
};

// Runs a program to its end.
Result run(const Launch& launch, int timeout_ms = TIMEOUT_MS);

}  // namespace support
