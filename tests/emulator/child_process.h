// Programs run as child processes for these tests: a given environment, input from a
// pipe, output from a pipe or from a terminal of a given size, and bounded waits (a
// program that does not end in time is killed and the test fails, so nothing hangs).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emulator_test {

constexpr int TIMEOUT_MS = 20000;

struct Finished {
    int status;  // the exit status, or 128 + the signal; -1 when it had to be killed
    std::string out;
    std::string err;
};

struct Terminal {
    unsigned short rows;
    unsigned short columns;
};

struct RunOptions {
    std::string input;  // standard input, from a pipe
    // Standard output as a terminal of this size in raw mode (no translation of
    // newlines) rather than a pipe.
    std::optional<Terminal> terminal;
    std::string directory;  // the working directory, when not this one
};

// Runs path with argv (argv[0] included) and exactly the environment env to its end.
Finished run(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const RunOptions& options = {});

// A program that runs beside the test until it is stopped or ends.
class Background {
  public:
    Background(const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>& env);
    ~Background();  // kills it when it still runs
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Its standard error up to and including the first occurrence of text; the test
    // fails (and gets what there was) when it does not come in time.
    std::string wait_for_err(const std::string& text);
    // Its standard error once it holds count lines.
    std::string wait_for_lines(int count);
    std::string err();  // everything so far
    // Kills it when it still runs; the status as in Finished.
    int stop();
    // Sends it the signal and waits for its end: the status as in Finished, -1 when it
    // did not end in time (it is killed then).
    int end_with(int signal);
    // Waits for its end, as end_with without a signal.
    int wait_for_end();

  private:
    void take(int timeout_ms);
    // Waits until end_of gives the length of the text wanted (npos: not yet).
    std::string wait_until(const std::string& what, const std::function<std::size_t()>& end_of);
    pid_t pid_ = -1;
    int err_ = -1;
    std::string err_text_;
    bool ended_ = false;  // its standard error has closed
    int status_ = -1;
};

// This process's environment with the given entries set (NAME=value) or removed (NAME).
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

}  // namespace emulator_test
