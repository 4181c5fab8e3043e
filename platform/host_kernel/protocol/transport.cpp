/*
 * Moves whole packets over a Unix socket with one sendmsg or recvmsg each, and makes the client's
 * end of such a socket. The two send functions gather their data through an iovec, and the
 * variants with descriptors add a single SCM_RIGHTS control message. Failures come back as -errno
 * instead of through errno. Descriptors that arrive or are created here go through
 * descriptor_above_stdio, so that a process started with a closed standard stream doesn't get a
 * socket in its place.
 */
#include "host_kernel/transport.h"

#include "host_kernel/region.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host_kernel {

int send_packet(int fd, const void* head, std::size_t head_size, const void* body,
                std::size_t body_size, int flags) {
    iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    msghdr msg = {};
    msg.msg_iov = parts;
    // With an empty body only the head is passed, so body may then be null.
    msg.msg_iovlen = body_size > 0 ? 2 : 1;
    for (;;) {
        // A SOCK_SEQPACKET send takes the whole packet or fails, so there is no partial count to
        // continue from.
        if (sendmsg(fd, &msg, flags | MSG_NOSIGNAL) >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

long receive_packet(int fd, void* buf, std::size_t capacity, bool* truncated, int flags) {
    iovec part = {buf, capacity};
    msghdr msg = {};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    for (;;) {
        ssize_t n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
        if (n >= 0) {
            *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
            return static_cast<long>(n);
        }
        if (errno != EINTR || (flags & MSG_DONTWAIT) != 0) {
            return -errno;
        }
    }
}

int send_packet_with_fds(int fd, const void* head, std::size_t head_size, const int* fds,
                         int fd_count, int flags) {
    iovec part = {const_cast<void*>(head), head_size};
    // Aligned because the CMSG macros place a cmsghdr straight into these bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)] = {};
    msghdr msg = {};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    if (fd_count > 0 && fd_count <= MAX_PASSED_FDS) {
        msg.msg_control = control;
        // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: on 64-bit Linux one
        // descriptor gives 24 here and 20 in cmsg_len.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(fd_count));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(fd_count));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(fd_count));
    }
    for (;;) {
        if (sendmsg(fd, &msg, flags | MSG_NOSIGNAL) >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

long receive_packet_with_fds(int fd, void* buf, std::size_t capacity, bool* truncated, int* fds,
                             int max_fds, int* fd_count) {
    *fd_count = 0;
    iovec part = {buf, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)] = {};
    msghdr msg = {};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -errno;
    }
    *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The header's share is taken off first: on 64-bit Linux a cmsg_len of 24 less 16 leaves 8
        // bytes, two descriptors.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed = -1;
            // Copied out bytewise, since CMSG_DATA is not promised to be aligned for an int.
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            if (*fd_count < max_fds) {
                fds[(*fd_count)++] = descriptor_above_stdio(passed);
            } else {
                // The kernel has already installed it in this process, so dropping the number
                // alone would leak it.
                close(passed);
            }
        }
    }
    return static_cast<long>(n);
}

int connect_socket(const std::string& path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, as the terminating zero needs a byte: with Linux's 108-byte
    // sun_path the longest path is 107.
    if (path.size() >= sizeof addr.sun_path) {
        return -ENAMETOOLONG;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        int fd = descriptor_above_stdio(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (fd < 0) {
            return fd;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            return fd;
        }
        // Kept before close, which may change errno.
        int err = errno;
        close(fd);
        // An interrupted connect is started again on a fresh socket.
        if (err != EINTR) {
            return -err;
        }
    }
}

bool peer_credentials(int fd, uid_t* uid, pid_t* pid) {
    ucred cred = {};
    socklen_t size = sizeof cred;
    // A size other than that of ucred would mean cred was not filled as expected; uid and pid are
    // then left untouched.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
        return false;
    }
    *uid = cred.uid;
    *pid = cred.pid;
    return true;
}

}  // namespace host_kernel
