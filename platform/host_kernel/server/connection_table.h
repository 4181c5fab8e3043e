// The kernel's connections by descriptor, and by task id for those that are tasks. A
// connection's role and stage change only here, and the table keeps the number of live
// connections of each role with them, so that no count is kept beside the state it counts.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "host_kernel/protocol.h"
#include "task_link.h"

namespace host_kernel {

// What the connection said it is in its Hello.
enum class Role {
    unidentified,  // no Hello yet
    task,          // welcomed as a task, or refused as one
    control,       // a control session
};
constexpr std::size_t ROLE_COUNT = 3;

enum class Stage {
    open,
    closing,  // ends once what is queued for it is sent; what it sends is not read
    doomed,   // ends at the next reap
};

class Connection {
  public:
    Connection(int socket, pid_t peer, ER refused, bool reserve, std::int64_t now,
               bool control = false)
        : fd(socket),
          pid(peer),
          refusal(refused),
          through_reserve(reserve),
          control_line(control),
          since(now) {}

    Role role() const { return role_; }
    Stage stage() const { return stage_; }
    bool doomed() const { return stage_ == Stage::doomed; }
    ID task() const { return task_; }  // 0: none in the kernel (yet, or any more)

    const int fd;
    const pid_t pid;
    const ER refusal;            // another user's: refused at its Hello
    const bool through_reserve;  // took the reserved descriptor: control only
    const bool control_line;     // came through the control socket: control only
    std::int64_t since;          // accepted, or a control session's Hello: its time limit runs
    std::deque<std::vector<char>> out;  // packets the socket did not take yet

    // A task's call path, from its Welcome on.
    std::unique_ptr<TaskLink> link;
    Word32 taken = 0;             // the number of the last call taken from the region
    bool awaiting_reply = false;  // a call of the task is with the kernel
    std::int64_t answered_at = 0;

  private:
    friend class ConnectionTable;
    Role role_ = Role::unidentified;
    Stage stage_ = Stage::open;
    ID task_ = 0;
};

class ConnectionTable {
  public:
    ConnectionTable();

    Connection& add(int fd, pid_t pid, ER refusal, bool through_reserve, std::int64_t now,
                    bool control_line = false);
    Connection* find(int fd) const;
    Connection* of_task(ID task) const;

    void set_role(Connection& conn, Role role);
    void bind_task(Connection& conn, ID task);
    // The task id it had; the connection is no task of the kernel's any more.
    ID unbind_task(Connection& conn);
    void unbind_task(ID task);

    // Ends the connection once its queued packets are sent: at once when none are.
    void close_when_sent(Connection& conn);
    void doom(Connection& conn);
    // The next doomed connection, out of the table; nullptr when there is none.
    std::unique_ptr<Connection> take_doomed();

    // Connections of the role that are not doomed.
    int count(Role role) const { return counts_[static_cast<std::size_t>(role)]; }
    Connection* oldest(Role role) const;

    template <typename Visit>
    void for_each(Visit visit) const {
        for (const std::unique_ptr<Connection>& conn : by_fd_) {
            if (conn) {
                visit(*conn);
            }
        }
    }
    // Empties the table (the caller has closed every descriptor).
    void clear();

  private:
    int& tally(Role role) { return counts_[static_cast<std::size_t>(role)]; }

    std::vector<std::unique_ptr<Connection>> by_fd_;
    std::vector<int> task_fd_;  // task id -> descriptor, or -1
    std::vector<int> doomed_;
    std::array<int, ROLE_COUNT> counts_ = {};
};

}  // namespace host_kernel
