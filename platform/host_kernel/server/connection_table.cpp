/*
 * Keeps each connection in a slot numbered by its descriptor, and maps task ids to descriptors, so
 * a lookup by task goes through two arrays. Ending a connection takes two steps: doom marks it,
 * drops it from the counts and queues its descriptor, and take_doomed later hands over ownership.
 * Until then find still returns it, so callers must look at its stage.
 */
#include "connection_table.h"

namespace host_kernel {

// Task ids index the vector directly, hence the extra element; slot 0 is never looked up.
ConnectionTable::ConnectionTable() : task_fd_(TASK_ID_LAST + 1, -1) {}

Connection& ConnectionTable::add(int fd, pid_t pid, ER refusal, bool through_reserve,
                                 std::int64_t now, bool control_line) {
    // fd must not be negative, and its slot must be empty: replacing a live connection would leave
    // the old one counted. Descriptor 9 in a table of 4 grows it to 10; connections are held by
    // pointer, so references to them survive the growth.
    std::size_t at = static_cast<std::size_t>(fd);
    if (at >= by_fd_.size()) {
        by_fd_.resize(at + 1);
    }
    by_fd_[at] = std::make_unique<Connection>(fd, pid, refusal, through_reserve, now, control_line);
    ++tally(Role::unidentified);
    return *by_fd_[at];
}

Connection* ConnectionTable::find(int fd) const {
    if (fd < 0 || static_cast<std::size_t>(fd) >= by_fd_.size()) {
        return nullptr;
    }
    return by_fd_[static_cast<std::size_t>(fd)].get();
}

Connection* ConnectionTable::of_task(ID task) const {
    if (task <= 0 || static_cast<std::size_t>(task) >= task_fd_.size()) {
        return nullptr;
    }
    // A task without a connection has -1 here, which find turns into nullptr.
    return find(task_fd_[static_cast<std::size_t>(task)]);
}

void ConnectionTable::set_role(Connection& conn, Role role) {
    // A doomed connection has already left the counts, so counting it here would upset them; only
    // its role changes.
    if (!conn.doomed()) {
        --tally(conn.role_);
        ++tally(role);
    }
    conn.role_ = role;
}

// The id is not checked: it must lie in 1 to TASK_ID_LAST.
void ConnectionTable::bind_task(Connection& conn, ID task) {
    conn.task_ = task;
    task_fd_[static_cast<std::size_t>(task)] = conn.fd;
}

// Clears both directions of the link. Returns 0 when there was no task, so a second call changes
// nothing.
ID ConnectionTable::unbind_task(Connection& conn) {
    ID task = conn.task_;
    if (task != 0) {
        task_fd_[static_cast<std::size_t>(task)] = -1;
        conn.task_ = 0;
    }
    return task;
}

void ConnectionTable::unbind_task(ID task) {
    if (Connection* conn = of_task(task); conn != nullptr) {
        unbind_task(*conn);
    } else if (task > 0 && static_cast<std::size_t>(task) < task_fd_.size()) {
        // The connection has already left the table, but its descriptor is still noted for the
        // task. Left there, it would lead to whichever connection gets that number next.
        task_fd_[static_cast<std::size_t>(task)] = -1;
    }
}

void ConnectionTable::close_when_sent(Connection& conn) {
    if (conn.doomed()) {
        return;
    }
    if (conn.out.empty()) {
        doom(conn);
    } else {
        // Still counted under its role while its packets drain; only doom takes it out of the
        // count.
        conn.stage_ = Stage::closing;
    }
}

void ConnectionTable::doom(Connection& conn) {
    // Keeps a second call from lowering the count twice and queueing the descriptor twice.
    if (conn.doomed()) {
        return;
    }
    conn.stage_ = Stage::doomed;
    --tally(conn.role_);
    doomed_.push_back(conn.fd);
}

// The latest doomed comes first. Any task binding stays behind, so it has to be undone before the
// descriptor number is used again.
std::unique_ptr<Connection> ConnectionTable::take_doomed() {
    while (!doomed_.empty()) {
        int fd = doomed_.back();
        doomed_.pop_back();
        std::unique_ptr<Connection> conn = std::move(by_fd_[static_cast<std::size_t>(fd)]);
        if (conn) {
            return conn;
        }
    }
    return nullptr;
}

Connection* ConnectionTable::oldest(Role role) const {
    Connection* oldest = nullptr;
    for (const std::unique_ptr<Connection>& conn : by_fd_) {
        if (conn && !conn->doomed() && conn->role_ == role &&
            (oldest == nullptr || conn->since < oldest->since)) {
            oldest = conn.get();
        }
    }
    return oldest;
}

// The task map keeps its size, because bind_task relies on it; only its entries are reset.
void ConnectionTable::clear() {
    by_fd_.clear();
    task_fd_.assign(task_fd_.size(), -1);
    doomed_.clear();
    counts_ = {};
}

}  // namespace host_kernel
