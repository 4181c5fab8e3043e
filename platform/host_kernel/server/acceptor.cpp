/*
 * Takes connections from a non-blocking listening socket until none waits, and hands each to the
 * caller's admit callback. When descriptors run out, the reserve is spent on one more connection,
 * the socket is taken off the poller and retry_at_ says when to try again; retry then watches it
 * and drains the queue once more. accepting_ mirrors whether the poller has the socket, so the two
 * must change together.
 */
#include "acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "server_limits.h"

namespace host_kernel {

using namespace server_limits;

namespace {

// The last two are shortages of memory rather than descriptors, but they are handled alike:
// waiting may cure them.
bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

int Acceptor::accept_connection(int listen_fd) {
    return accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

Acceptor::Acceptor(Poller& poller, Note note, Accept accept)
    : poller_(poller), note_(std::move(note)), accept_(std::move(accept)) {}

Acceptor::~Acceptor() { close(); }

bool Acceptor::watch() {
    return poller_.add(listen_fd_, static_cast<std::uint32_t>(listen_fd_), EPOLLIN,
                       "listen socket");
}

// The socket is kept even when watching fails: retry_at_ starts at 0, so retry can pick it up
// later, and close still closes it.
bool Acceptor::listen(int fd) {
    listen_fd_ = fd;
    accepting_ = watch();
    return accepting_;
}

void Acceptor::accept_all(std::int64_t now, const Admit& admit) {
    for (;;) {
        bool through_reserve = false;
        int fd = accept_one(through_reserve);
        if (fd >= 0) {
            admit(fd, through_reserve);
        } else if (!failed(errno, now)) {
            return;
        }
    }
}

// A new connection's descriptor, or -1 with errno.
int Acceptor::accept_one(bool& through_reserve) {
    // Any other failure, or a shortage with the reserve already spent, goes straight back to the
    // caller with errno intact.
    int fd = accept_(listen_fd_);
    if (fd >= 0 || !out_of_descriptors(errno) || reserve_fd_ < 0) {
        return fd;
    }
    // The descriptor kept for this lets one more in.
    int error = errno;
    ::close(reserve_fd_);
    // After a success the reserve stays spent, so the next shortage in the same accept_all loop
    // ends it.
    reserve_fd_ = -1;
    fd = accept_(listen_fd_);
    through_reserve = fd >= 0;
    if (fd < 0) {
        // Nothing came in, so the reserve is taken back. The first error is restored because the
        // second accept may have failed with EAGAIN, which would read as the end of the trouble,
        // and because open can change errno.
        keep_reserve();
        errno = error;
    }
    return fd;
}

// What accept's failure means; true when accept is to be tried again at once.
bool Acceptor::failed(int error, std::int64_t now) {
    // These concern one call or one connection that went away, not those still waiting behind it.
    if (error == EINTR || error == ECONNABORTED) {
        return true;
    }
    if (out_of_descriptors(error)) {
        stop_accepting(error, now);
    } else if (error == EAGAIN) {
        // Every connection that waited is taken: the trouble is over.
        if (trouble_noted_) {
            note_("host kernel: accepting new connections again");
            trouble_noted_ = false;
        }
    } else {
        // Other errors end this round only: the socket stays watched.
        note_(std::string("host kernel: accept: ") + std::strerror(error));
    }
    return false;
}

void Acceptor::stop_accepting(int error, std::int64_t now) {
    if (!trouble_noted_) {
        note_(std::string("host kernel: accept: ") + std::strerror(error) +
              "; until a descriptor is free, new tasks are refused and only control requests "
              "are taken");
        trouble_noted_ = true;
    }
    // May already be unwatched, as when replace drains a socket on which accepting had stopped.
    if (accepting_) {
        poller_.remove(listen_fd_, "listen socket");
        accepting_ = false;
    }
    retry_at_ = now + ACCEPT_RETRY;
}

void Acceptor::retry(std::int64_t now, const Admit& admit) {
    if (listen_fd_ < 0 || accepting_ || now < retry_at_) {
        return;  // none to accept on, or not due
    }
    if (!watch()) {
        retry_at_ = now + ACCEPT_RETRY;
        return;
    }
    // Set before accepting, so that a new shortage inside accept_all finds the socket watched and
    // removes it again.
    accepting_ = true;
    accept_all(now, admit);
}

// Drains the old socket first, since closing it drops whoever still waits in its queue. If
// accepting is stopped by then, fresh is not watched here but by the next retry.
void Acceptor::replace(int fresh, std::int64_t now, const Admit& admit) {
    accept_all(now, admit);
    if (accepting_) {
        poller_.remove(listen_fd_, "listen socket");
    }
    ::close(listen_fd_);
    listen_fd_ = fresh;
    if (accepting_ && !watch()) {
        accepting_ = false;  // tried again as after a failed accept
        retry_at_ = now + ACCEPT_RETRY;
    }
}

// Zero makes the next retry due whatever the time; it does nothing while accepting_ holds.
void Acceptor::descriptor_freed() {
    keep_reserve();
    retry_at_ = 0;
}

// If open fails the reserve stays at -1, and a later call tries again.
void Acceptor::keep_reserve() {
    if (reserve_fd_ < 0) {
        reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

// Each descriptor is set to -1 once closed, so the destructor may follow an explicit close without
// closing a reused number.
void Acceptor::close() {
    for (int* fd : {&listen_fd_, &reserve_fd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    accepting_ = false;
}

}  // namespace host_kernel
