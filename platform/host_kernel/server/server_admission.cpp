// Who gets in, and who is let go for holding a slot that others need.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host_kernel/transport.h"
#include "server.h"
#include "server_limits.h"

namespace host_kernel {

using namespace server_limits;

namespace {

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void Server::accept_all() {
    for (;;) {
        bool through_reserve = false;
        int fd = accept_one(through_reserve);
        if (fd >= 0) {
            admit(fd, through_reserve);
        } else if (!accept_failed(errno)) {
            return;
        }
    }
}

// A new connection's descriptor, or -1 with errno.
int Server::accept_one(bool& through_reserve) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 || !out_of_descriptors(errno) || reserve_fd_ < 0) {
        return fd;
    }
    // The descriptor kept for this lets one more in: a control request is served, a task
    // refused (it would take the last descriptor for good).
    int error = errno;
    close(reserve_fd_);
    reserve_fd_ = -1;
    fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    through_reserve = fd >= 0;
    if (fd < 0) {
        keep_reserve();
        errno = error;
    }
    return fd;
}

// What accept's failure means; true when accept is to be tried again at once.
bool Server::accept_failed(int error) {
    if (error == EINTR || error == ECONNABORTED) {
        return true;
    }
    if (out_of_descriptors(error)) {
        stop_accepting(error);
    } else if (error == EAGAIN) {
        // Every connection that waited is taken: the trouble is over.
        if (accept_trouble_noted_) {
            note("host kernel: accepting new connections again");
            accept_trouble_noted_ = false;
        }
    } else {
        note(std::string("host kernel: accept: ") + std::strerror(error));
    }
    return false;
}

void Server::admit(int fd, bool through_reserve) {
    if (connections_.count(Role::unidentified) >= MAX_UNIDENTIFIED) {
        close_oldest_unidentified();
    }
    uid_t uid = 0;
    pid_t pid = 0;
    ER refusal = kernlib::E_OK;
    if (!peer_credentials(fd, &uid, &pid) || uid != geteuid()) {
        note("host kernel: refused pid " + std::to_string(pid) + " of uid " + std::to_string(uid));
        refusal = kernlib::E_OACV;
    }
    if (!poller_.add(fd, static_cast<std::uint32_t>(fd), EPOLLIN, "connection")) {
        close(fd);
        return;
    }
    connections_.add(fd, pid, refusal, through_reserve, Kernel::now());
}

// Out of descriptors (or memory): the listen socket would wake the loop at once, again
// and again, so it is not watched until accept is likely to work.
void Server::stop_accepting(int error) {
    if (!accept_trouble_noted_) {
        note(std::string("host kernel: accept: ") + std::strerror(error) +
             "; until a descriptor is free, new tasks are refused and only control requests "
             "are taken");
        accept_trouble_noted_ = true;
    }
    if (accepting_) {
        poller_.remove(listen_fd_, "listen socket");
        accepting_ = false;
    }
    accept_retry_at_ = Kernel::now() + ACCEPT_RETRY;
}

void Server::resume_accepting() {
    if (!poller_.add(listen_fd_, static_cast<std::uint32_t>(listen_fd_), EPOLLIN,
                     "listen socket")) {
        accept_retry_at_ = Kernel::now() + ACCEPT_RETRY;
        return;
    }
    accepting_ = true;
    accept_all();
}

void Server::keep_reserve() {
    if (reserve_fd_ < 0) {
        reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

void Server::close_oldest_unidentified() {
    Connection* oldest = connections_.oldest(Role::unidentified);
    if (oldest == nullptr) {
        return;
    }
    if (!silent_noted_) {
        note("host kernel: more than " + std::to_string(MAX_UNIDENTIFIED) +
             " connections that have not said who they are: closing the oldest (noted once)");
        silent_noted_ = true;
    }
    connections_.doom(*oldest);
}

// Connections past their time limit go: silent ones, and control sessions that linger.
void Server::sweep(std::int64_t now) {
    next_sweep_ = now + SWEEP_INTERVAL;
    connections_.for_each([this, now](Connection& conn) {
        if (conn.doomed()) {
            return;
        }
        bool silent = conn.role() == Role::unidentified && now - conn.since >= HELLO_TIME_LIMIT;
        bool lingering = conn.role() == Role::control && now - conn.since >= CONTROL_TIME_LIMIT;
        if (silent && !silent_noted_) {
            note("host kernel: closing connections that say nothing within " +
                 std::to_string(HELLO_TIME_LIMIT / MS) + " ms (noted once)");
            silent_noted_ = true;
        }
        if (silent || lingering) {
            connections_.doom(conn);
        }
    });
}

}  // namespace host_kernel
