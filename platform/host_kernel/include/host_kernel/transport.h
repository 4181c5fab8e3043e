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

// A blocking connection to the socket at path; the descriptor, or -errno.
int connect_socket(const std::string& path);

// The user and process of the peer as the kernel recorded them at connect time.
bool peer_credentials(int fd, uid_t* uid, pid_t* pid);

}  // namespace host_kernel
