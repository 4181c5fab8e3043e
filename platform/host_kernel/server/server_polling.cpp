// The polling of the call areas of tasks answered a moment ago, while that pays (spin.h):
// such a task is likely to call again at once, and a look at its region costs less than
// its doorbell and epoll. A region is polled while its reply area says so (`watching`),
// which is also what tells the task that it need not ring.
#include "server.h"
#include "server_limits.h"

namespace host_kernel {

using namespace server_limits;

namespace {

bool watched(const Connection& conn) {
    return conn.link && load_acquire(conn.link->reply().watching) != 0;
}

}  // namespace

void Server::poll_watched(std::int64_t now) {
    bool took = false;
    for (int round = 0; round < POLLS_PER_CLOCK && !took; ++round) {
        took = serve_watched(now);
        if (!took) {
            __builtin_ia32_pause();
        }
    }
    if (took) {
        reap();
    }
}

// Ends the polling of every task once its stretch is over; true when a call was taken on
// the way.
bool Server::end_polling(std::int64_t now) {
    if (watching_.empty()) {
        return false;
    }
    bool took = false;
    for (int fd : watching_.end(now)) {
        Connection* conn = connections_.find(fd);
        if (conn != nullptr) {
            Word32 before = conn->taken;
            unwatch(*conn);
            took = took || conn->taken != before;
        }
    }
    if (took) {
        reap();
    }
    return took;
}

// Takes the next call of every polled task that has posted one; true when one did.
bool Server::serve_watched(std::int64_t now) {
    bool took = false;
    // By index: taking a call may change the set.
    for (std::size_t i = 0; i < watching_.fds().size(); ++i) {
        Connection* conn = connections_.find(watching_.fds()[i]);
        if (conn == nullptr || conn->doomed() || !conn->link) {
            continue;
        }
        if (load_acquire(conn->link->call().posted) != conn->taken) {
            watching_.caught(now, now - conn->answered_at);
            took = take_posted(*conn) || took;
        }
    }
    return took;
}

void Server::watch(Connection& conn, std::int64_t now) {
    if (!watching_.extend(now) || watched(conn)) {
        return;
    }
    if (int oldest = watching_.make_room(); oldest >= 0) {
        if (Connection* gone = connections_.find(oldest); gone != nullptr) {
            unwatch(*gone);
        }
    }
    store_release(conn.link->reply().watching, 1);
    watching_.add(conn.fd);
}

// After this the task rings for its next call; one posted before it rang is taken now.
void Server::unwatch(Connection& conn) {
    if (!watched(conn)) {
        return;
    }
    store_release(conn.link->reply().watching, 0);
    full_fence();
    if (!conn.doomed() && load_acquire(conn.link->call().posted) != conn.taken) {
        take_posted(conn);
    }
}

}  // namespace host_kernel
