// Lines of text for the user, put together in a buffer and written with one write call,
// so that a line never mixes with other output. libc's streams are not used: standard
// error's stream shares descriptor 1, which may be carrying the disk's bytes.
#pragma once

#include "kernlib/types.h"

namespace rdclient {

constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;

class message {
  public:
    message& text(const char* s);
    message& number(kernlib::W value);  // signed decimal
    // The words for an errno value, or "error N" for one without words.
    message& error(int number);
    // Writes what was put together (a line that outgrew the buffer is cut, never
    // overrun) and starts again empty. False when the write failed or was short.
    bool write_to(int fd);

  private:
    static constexpr int CAPACITY = 256;
    char buf_[CAPACITY];
    int length_ = 0;
};

}  // namespace rdclient
