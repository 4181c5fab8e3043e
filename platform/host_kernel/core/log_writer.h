// Where the kernel's notes and trace go: lines written without ever waiting, so that a
// log that nobody reads (a full pipe, a stopped terminal) cannot hold up the event loop.
// A line that cannot be written at once is dropped and counted; the count is written
// before the next line that goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host_kernel {

class LogWriter {
  public:
    // fd stays the caller's; a pipe, FIFO or terminal is written through a non-blocking
    // descriptor of the writer's own on the same file.
    explicit LogWriter(int fd);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void line(const std::string& text);
    std::uint64_t dropped() const { return dropped_; }

  private:
    enum class Way { plain, socket, polled };
    // As much of text as goes out without waiting: the number of bytes.
    std::size_t put(const std::string& text);

    int fd_;
    bool own_ = false;
    Way way_ = Way::plain;
    std::uint64_t dropped_ = 0;
    std::uint64_t reported_ = 0;
    bool torn_ = false;  // a line went out in part: the next begins on a line of its own
};

}  // namespace host_kernel
