// A POSIX layer for tests: records every lowlib call and answers from a script, with
// the error word mapped at its fixed address. Defaults: write succeeds with its length,
// _exit throws ProgramExited, read serves the input given with provide_input; any other
// call that the test did not script fails the test. Unless a script says otherwise, a
// call leaves the error word as it was.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libc/lowlib_calls.h"

namespace fakes {

struct LowlibCall {
    int number;
    std::vector<int> words;
    std::string bytes;  // write: the bytes written; open: the path; read: the bytes stored
};

// Thrown by _exit.
struct ProgramExited {
    int status;
};

struct LowlibAnswer {
    int result;
    std::optional<int> error_word;  // the value the layer leaves in the error word
};

class FakeLowlib {
  public:
    using Handler = std::function<int(int* words)>;

    FakeLowlib();  // installs itself; one at a time
    ~FakeLowlib();
    FakeLowlib(const FakeLowlib&) = delete;
    FakeLowlib& operator=(const FakeLowlib&) = delete;

    void answer(int number, int result, std::optional<int> error_word = std::nullopt);
    // One answer per call, in order; a call past the end fails the test.
    void answer_sequence(int number, std::vector<LowlibAnswer> answers);
    void answer_with(int number, Handler handler);

    // read(fd, ...) returns these bytes, at most the count asked for each time; then
    // end_result (0 for end of file, negative for a failure) on every later read.
    void provide_input(int fd, const std::string& bytes, int end_result = 0,
                       std::optional<int> end_error_word = std::nullopt);

    static void set_error_word(int value);
    static int error_word();

    const std::vector<LowlibCall>& calls() const { return calls_; }
    std::vector<LowlibCall> calls_of(int number) const;
    std::vector<std::string> writes(int fd) const;  // each write's bytes, in order
    std::string written(int fd) const;              // all of them joined

  private:
    struct Script {
        Handler handler;
        std::deque<LowlibAnswer> sequence;
        bool is_sequence = false;
    };
    struct Input {
        std::string bytes;
        size_t position = 0;
        int end_result = 0;
        std::optional<int> end_error_word;
    };

    static int gate(int number, int* args);
    int handle(int number, int* words);
    int serve_read(int* words);

    std::map<int, Script> scripts_;
    std::map<int, Input> inputs_;
    std::vector<LowlibCall> calls_;
};

}  // namespace fakes
