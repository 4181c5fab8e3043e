// Who is let go for holding a slot that others need: beyond MAX_UNIDENTIFIED connections
// that have not said who they are on one socket, the oldest of them on that socket (so
// that strangers on the task socket never push out a control request); and, looked at every
// SWEEP_INTERVAL while any are there, those silent for HELLO_TIME_LIMIT and control
// sessions older than CONTROL_TIME_LIMIT. Tasks are never let go here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connection_table.h"

namespace host_kernel {

class Admission {
  public:
    using Note = std::function<void(const std::string& line)>;

    explicit Admission(Note note);

    // Before a new connection comes in: room for it among the silent ones of its socket.
    void make_room(ConnectionTable& connections, bool control_line = false);
    // When the time limits are to be looked at next; -1 while no connection has one.
    std::int64_t sweep_at(const ConnectionTable& connections, std::int64_t now);
    // Lets go of the connections past their time limit, when a look is due.
    void sweep_if_due(ConnectionTable& connections, std::int64_t now);

  private:
    static bool limited(const ConnectionTable& connections);
    void sweep(ConnectionTable& connections, std::int64_t now);

    Note note_;
    std::int64_t next_sweep_ = 0;
    bool silent_noted_ = false;
};

}  // namespace host_kernel
