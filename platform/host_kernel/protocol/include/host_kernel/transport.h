// Packets on a SOCK_SEQPACKET Unix socket, shared by the kernel and its clients.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace host_kernel {

// Sends one packet made of a head and a body (either may be empty). Returns 0 or -errno;
// never raises SIGPIPE. flags: MSG_DONTWAIT for a non-blocking send.
int send_packet(int fd, const void* head, std::size_t head_size, const void* body,
                std::size_t body_size, int flags = 0);

// Receives one packet into buf. Returns its size, 0 when the peer has closed, or -errno;
// *truncated is set when the packet was larger than capacity. Retries after signals
// unless flags has MSG_DONTWAIT.
long receive_packet(int fd, void* buf, std::size_t capacity, bool* truncated, int flags = 0);

constexpr int MAX_PASSED_FDS = 4;

// The same with descriptors passed along (SCM_RIGHTS), and received: at most max_fds of
// them land in fds (each above the standard three and close-on-exec), *fd_count says how
// many; any beyond are closed.
int send_packet_with_fds(int fd, const void* head, std::size_t head_size, const int* fds,
                         int fd_count, int flags = 0);
long receive_packet_with_fds(int fd, void* buf, std::size_t capacity, bool* truncated, int* fds,
                             int max_fds, int* fd_count);

// A blocking connection to the socket at path; the descriptor, or -errno.
int connect_socket(const std::string& path);

// The user and process of the peer as the kernel recorded them at connect time.
bool peer_credentials(int fd, uid_t* uid, pid_t* pid);

}  // namespace host_kernel
