// The server's limits and intervals, shared by its parts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host_kernel::server_limits {

// Packets taken from one connection before the others get their turn.
constexpr int PACKETS_PER_TURN = 16;
// A task has at most one answer and a notice outstanding; a status listing is longer.
constexpr std::size_t MAX_QUEUED_PACKETS = 64;
constexpr std::size_t TEXT_CHUNK = 32 * 1024;
// Events taken from epoll at once.
constexpr int EVENTS_PER_WAIT = 64;

// Tasks whose regions are polled at most, and how often epoll is asked meanwhile (for the
// doorbells of the others, new connections, hang-ups and time-outs).
constexpr std::size_t MAX_WATCHED = 8;
constexpr std::int64_t EPOLL_WHILE_SPINNING_NS = 10000;
// Looks at the polled regions between two readings of the clock, which cost as much.
constexpr int POLLS_PER_CLOCK = 32;

// epoll data: the descriptor, and for a doorbell the connection's socket with this tag.
constexpr std::uint64_t DOORBELL_TAG = std::uint64_t{1} << 32;

// Our clients say Hello as soon as they are connected, and a control session ends with
// its answer: a connection that takes longer holds a slot that others need. Beyond
// MAX_UNIDENTIFIED at once the oldest of them goes, so that connections that never speak
// cannot keep out a task or a status request for even that long.
constexpr std::int64_t MS = 1000000;
constexpr std::int64_t HELLO_TIME_LIMIT = 2000 * MS;
constexpr std::int64_t CONTROL_TIME_LIMIT = 10000 * MS;
constexpr std::int64_t SWEEP_INTERVAL = 250 * MS;
constexpr int MAX_UNIDENTIFIED = 32;
// Out of descriptors, accept is tried again this often, and whenever a connection closes.
constexpr std::int64_t ACCEPT_RETRY = 100 * MS;

// Tasks refused their regions are counted until one gets them this long after the last
// refusal.
constexpr std::int64_t LINK_TROUBLE_QUIET = 1000 * MS;

// The kernel's files are looked at again this soon when one could not be made (a starter
// holds the new lock a moment), and this often when the directory cannot be watched.
constexpr std::int64_t FILES_RETRY = 100 * MS;
constexpr std::int64_t FILES_CHECK_INTERVAL = 1000 * MS;

}  // namespace host_kernel::server_limits
