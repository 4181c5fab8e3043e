// The kernel's epoll set. Every change of it is checked the same way: a failure is noted
// in the log with what was being watched, and the caller learns of it.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <string>

namespace host_kernel {

class Poller {
  public:
    using Note = std::function<void(const std::string& line)>;

    explicit Poller(Note note);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // False when the epoll set could not be made; error() says why.
    bool ready() const { return fd_ >= 0; }
    int error() const { return error_; }

    // what: the descriptor's part, for the note ("connection", "doorbell", ...). data comes
    // back with each of its events.
    bool add(int fd, std::uint64_t data, std::uint32_t events, const char* what);
    bool modify(int fd, std::uint64_t data, std::uint32_t events, const char* what);
    bool remove(int fd, const char* what);

    // As epoll_wait, into events[0..max).
    int wait(epoll_event* events, int max, int timeout_ms);

  private:
    bool change(int operation, int fd, std::uint64_t data, std::uint32_t events, const char* what);

    Note note_;
    int fd_;
    int error_;
};

}  // namespace host_kernel
