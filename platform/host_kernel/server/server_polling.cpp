// The polling of the call areas of tasks answered a moment ago, while that pays (spin.h):
// such a task is likely to call again at once, and a look at its region costs less than
// its doorbell and epoll. A region is polled while its reply area says so (`watching`),
// which is also what tells the task that it need not ring.
#include <algorithm>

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
    if (watched_.empty()) {
        return false;
    }
    spin_.record(now, 0, false);
    std::vector<int> fds;
    fds.swap(watched_);
    bool took = false;
    for (int fd : fds) {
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
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        Connection* conn = connections_.find(watched_[i]);
        if (conn == nullptr || conn->doomed() || !conn->link) {
            continue;
        }
        if (load_acquire(conn->link->call().posted) != conn->taken) {
            spin_.record(now, now - conn->answered_at, true);
            took = take_posted(*conn) || took;
        }
    }
    return took;
}

void Server::watch(Connection& conn, std::int64_t now) {
    // One budget per stretch of polling: each answer within it extends it by as much.
    if (watched_.empty() || now >= spin_until_) {
        window_ns_ = spin_.budget(now);
    }
    if (window_ns_ <= 0) {
        return;
    }
    spin_until_ = std::max(spin_until_, now + window_ns_);
    if (watched(conn)) {
        return;
    }
    if (watched_.size() >= MAX_WATCHED) {
        Connection* oldest = connections_.find(watched_.front());
        watched_.erase(watched_.begin());
        if (oldest != nullptr) {
            unwatch(*oldest);
        }
    }
    store_release(conn.link->reply().watching, 1);
    watched_.push_back(conn.fd);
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

// The task's link ends: its region is polled no more.
void Server::forget_watched(int fd) {
    std::vector<int>::iterator at = std::find(watched_.begin(), watched_.end(), fd);
    if (at != watched_.end()) {
        watched_.erase(at);
    }
}

}  // namespace host_kernel
