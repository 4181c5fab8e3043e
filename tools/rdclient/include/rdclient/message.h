// Lines of text for the user, put together in a buffer and written with one write call,
// so that a line never mixes with other output (one longer than the buffer goes in pieces). libc's
// streams are not used: standard error's stream shares descriptor 1, which may be carrying the
// disk's bytes.
#pragma once

#include "kernlib/types.h"

namespace rdclient {

constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;

class message {
  public:
    explicit message(int fd) : fd_(fd) {}

    message& text(const char* s);
    message& number(kernlib::W value);  // signed decimal
    // The words for an errno value, or "error N" for one without words.
    message& error(int number);
    // Writes what was put together and starts again empty. A text that outgrows the
    // buffer is written as it fills, in whole lines where it has any, never cut. False
    // when a write failed or was short.
    bool write();

  private:
    static constexpr int CAPACITY = 256;
    // Writes the buffer's whole lines, or all of it when it holds no line's end.
    void spill();

    int fd_;
    char buf_[CAPACITY];
    int length_ = 0;
    bool written_ = true;
};

}  // namespace rdclient
