// Programs of the build run as real processes for the end-to-end tests. Every wait is
// bounded and every process still running when its object goes is killed, so a failed
// test neither hangs nor leaves anything behind; a process also dies with the test.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

constexpr int TIMEOUT_MS = 10000;

// A bounded wait ran out or a process could not be started; GoogleTest reports it as a
// failure of the test.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Launch {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The environment: the test's own with these added or replaced, or exactly these.
    std::vector<std::string> env;
    bool exact_env = false;
    std::string cwd;    // empty: the test's own
    std::string input;  // standard input; the end of it follows these bytes
};

// The exit status as a shell shows it: the status, or 128 + the signal.
int shell_status(int wait_status);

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
    // Waits until standard error holds text; Failure (with what it holds) otherwise.
    void wait_for_err(const std::string& text, int timeout_ms = TIMEOUT_MS);
    // Waits until standard error holds a whole line that begins with prefix: the rest of
    // that line, without its newline.
    std::string wait_for_err_line(const std::string& prefix, int timeout_ms = TIMEOUT_MS);
    // Waits for the end, taking in all output: shell_status. Kills it and throws Failure
    // when it does not end in time.
    int wait(int timeout_ms = TIMEOUT_MS);
    void kill_now();

  private:
    // Waits until found(stderr so far) gives a position; Failure naming what otherwise.
    std::size_t wait_on_err(std::size_t (*found)(const std::string&, const std::string&),
                            const std::string& what, int timeout_ms);
    bool pump(int timeout_ms);  // one poll round; false when nothing is left to do
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string input_;
    std::size_t input_sent_ = 0;
    std::string out_text_;
    std::string err_text_;
    int status_ = -1;
};

struct Result {
    int status;  // shell_status
    std::string out;
    std::string err;
};

// Runs a program to its end.
Result run(const Launch& launch, int timeout_ms = TIMEOUT_MS);

// A directory of its own under /tmp (short, so that socket paths inside fit), removed
// with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes name in the directory with these bytes; the full path.
    std::string write_file(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

std::string read_file(const std::string& path);

}  // namespace e2e
