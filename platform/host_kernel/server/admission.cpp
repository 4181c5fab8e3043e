/*
 * Decides which connections must give up their place, by number and by age. make_room looks at one
 * socket's silent connections before another joins them; sweep_at gives the event loop its next
 * wake-up and sweep_if_due does the work then. Both only doom a connection, which stays in the
 * table until it is taken out with take_doomed. silent_noted_ is shared, so whichever acts first
 * on silent connections writes the single note.
 */
#include "admission.h"

#include <utility>

#include "server_limits.h"

namespace host_kernel {

using namespace server_limits;

Admission::Admission(Note note) : note_(std::move(note)) {}

// The counts leave out doomed connections, so those waiting to be reaped keep no timer running.
bool Admission::limited(const ConnectionTable& connections) {
    return connections.count(Role::unidentified) + connections.count(Role::control) > 0;
}

void Admission::make_room(ConnectionTable& connections, bool control_line) {
    // A cheap test on the total before the scan. With one silent control connection and
    // MAX_UNIDENTIFIED - 1 on the task socket the total reaches the limit, but neither socket
    // does, and the scan below lets everyone stay.
    if (connections.count(Role::unidentified) < MAX_UNIDENTIFIED) {
        return;  // fewer on both sockets together
    }
    Connection* oldest = nullptr;
    int silent = 0;
    connections.for_each([&oldest, &silent, control_line](Connection& conn) {
        if (conn.doomed() || conn.role() != Role::unidentified ||
            conn.control_line != control_line) {
            return;
        }
        ++silent;
        // On equal times the lower descriptor is kept as the oldest, since the table is visited in
        // that order.
        if (oldest == nullptr || conn.since < oldest->since) {
            oldest = &conn;
        }
    });
    if (silent < MAX_UNIDENTIFIED || oldest == nullptr) {
        return;
    }
    if (!silent_noted_) {
        note_("host kernel: more than " + std::to_string(MAX_UNIDENTIFIED) +
              " connections that have not said who they are: closing the oldest (noted once)");
        silent_noted_ = true;
    }
    connections.doom(*oldest);
}

std::int64_t Admission::sweep_at(const ConnectionTable& connections, std::int64_t now) {
    if (!limited(connections)) {
        return -1;
    }
    // Set at the first call that finds a limited connection. Later calls return the same time
    // until a sweep moves it, so repeated calls do not push the sweep back; a time left from
    // earlier may be past, which means due at once.
    if (next_sweep_ <= 0) {
        next_sweep_ = now + SWEEP_INTERVAL;
    }
    return next_sweep_;
}

void Admission::sweep_if_due(ConnectionTable& connections, std::int64_t now) {
    if (limited(connections) && now >= next_sweep_) {
        sweep(connections, now);
    }
}

void Admission::sweep(ConnectionTable& connections, std::int64_t now) {
    next_sweep_ = now + SWEEP_INTERVAL;
    // Dooming inside the visit is possible because doom leaves the visited vector as it is.
    connections.for_each([this, &connections, now](Connection& conn) {
        if (conn.doomed()) {
            return;
        }
        bool silent = conn.role() == Role::unidentified && now - conn.since >= HELLO_TIME_LIMIT;
        // Control sessions that run out of time are closed without a note.
        bool lingering = conn.role() == Role::control && now - conn.since >= CONTROL_TIME_LIMIT;
        if (silent && !silent_noted_) {
            note_("host kernel: closing connections that say nothing within " +
                  std::to_string(HELLO_TIME_LIMIT / MS) + " ms (noted once)");
            silent_noted_ = true;
        }
        if (silent || lingering) {
            connections.doom(conn);
        }
    });
}

}  // namespace host_kernel
