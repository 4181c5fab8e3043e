/*
 * Owns one epoll descriptor from constructor to destructor. Additions, changes and removals all go
 * through change(), which logs a failure and returns false with errno intact, while wait() hands
 * back epoll_wait's result unlogged.
 */
#include "poller.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace host_kernel {

namespace {

const char* operation_name(int operation) {
    switch (operation) {
        case EPOLL_CTL_ADD:
            return "add";
        case EPOLL_CTL_MOD:
            return "change";
        default:
            return "remove";
    }
}

}  // namespace

// fd_ is declared before error_, so error_ is set second and reads the errno that epoll_create1
// left.
Poller::Poller(Note note)
    : note_(std::move(note)), fd_(epoll_create1(EPOLL_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}

Poller::~Poller() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Poller::add(int fd, std::uint64_t data, std::uint32_t events, const char* what) {
    return change(EPOLL_CTL_ADD, fd, data, events, what);
}

bool Poller::modify(int fd, std::uint64_t data, std::uint32_t events, const char* what) {
    return change(EPOLL_CTL_MOD, fd, data, events, what);
}

bool Poller::remove(int fd, const char* what) { return change(EPOLL_CTL_DEL, fd, 0, 0, what); }

// On -1 the caller must read errno itself: the server's loop carries on after EINTR and stops on
// anything else.
int Poller::wait(epoll_event* events, int max, int timeout_ms) {
    return epoll_wait(fd_, events, max, timeout_ms);
}

bool Poller::change(int operation, int fd, std::uint64_t data, std::uint32_t events,
                    const char* what) {
    epoll_event event = {};
    event.events = events;
    event.data.u64 = data;
    if (epoll_ctl(fd_, operation, fd, &event) == 0) {
        return true;
    }
    int error = errno;
    note_(std::string("host kernel: epoll: ") + operation_name(operation) + " " + what + " " +
          std::to_string(fd) + ": " + std::strerror(error));
    // Building and writing the note may overwrite errno, and Server::open() words its error from
    // it after a failed add.
    errno = error;
    return false;
}

}  // namespace host_kernel
