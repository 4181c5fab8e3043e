// The kernel's event loop: one thread, every socket non-blocking, so that no task can hold
// the kernel up. Connections become tasks of the Kernel or control sessions of the
// host_kernel command. A task's calls come through its regions (task_link.h): the loop
// learns of one from the task's doorbell in epoll, or, for tasks answered a moment ago,
// by polling their regions for a while when that pays (spin.h).
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host_kernel/socket_dir.h"
#include "host_kernel/spin.h"
#include "kernel.h"
#include "log_writer.h"
#include "task_link.h"

namespace host_kernel {

struct ServerOptions {
    bool trace = false;
    int spin_us = 0;    // bound of the polling of recently answered tasks; 0: none
    int idle_exit = 0;  // seconds without a task after which the kernel ends; 0: never
};

class Server final : public Outbox {
  public:
    // log: where the trace and the kernel's own notes go (a line at a time, never waiting
    // for the reader; see LogWriter).
    Server(const Paths& paths, const ServerOptions& options, int log_fd);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the socket (the caller holds the lock, so a socket left there is stale) and
    // listens. False with a reason in error.
    bool open(std::string& error);
    // Serves until a stop request or SIGTERM, SIGINT or SIGHUP; then removes the socket
    // and closes every connection.
    void run();

    void reply(ID task, ER result, W value, const char* data, W size) override;
    void close_task(ID task, bool terminated) override;

  private:
    struct Connection {
        int fd = -1;
        W role = 0;              // 0 until its Hello
        std::int64_t since = 0;  // accepted, or a control session's Hello: its time limit runs
        ID task = 0;
        pid_t pid = 0;
        ER refusal = 0;               // another user's: refused at its Hello
        bool awaiting_reply = false;  // a call of the task is with the kernel
        bool closing = false;         // close once out is sent
        bool doomed = false;
        bool spoke = false;            // its first packet came
        bool through_reserve = false;  // took the reserved descriptor: control only
        bool writing = false;          // EPOLLOUT is asked for
        std::deque<std::vector<char>> out;
        // A task's call path, from its Welcome on.
        std::unique_ptr<TaskLink> link;
        Word32 taken = 0;  // the number of the last call taken from the region
        bool watched = false;
        std::int64_t answered_at = 0;
    };

    void note(const std::string& line);
    void accept_all();
    void stop_accepting(int error);
    void resume_accepting();
    void keep_reserve();
    void close_oldest_unidentified();
    void sweep(std::int64_t now);
    std::int64_t next_timer(std::int64_t now);
    void readable(Connection& conn);
    void hello(Connection& conn, const char* data, long size);
    void control(Connection& conn, W operation);
    bool welcome_task(Connection& conn);
    bool take_posted(Connection& conn);
    void answer(Connection& conn, ER result, W value, const char* data, W size);
    void watch(Connection& conn, std::int64_t now);
    void unwatch(Connection& conn);
    bool stop_watching();
    bool serve_watched(std::int64_t now);
    void release_link(Connection& conn, Word32 ended);
    void transmit(Connection& conn, const void* head, std::size_t head_size, const void* body,
                  std::size_t body_size);
    void reply_to(Connection& conn, W kind, ER result, W value = 0, const char* data = nullptr,
                  W size = 0);
    void flush(Connection& conn);
    void watch_output(Connection& conn, bool on);
    void doom(Connection& conn);
    void reap();
    void shut_down();
    Connection* connection(int fd) const;

    Paths paths_;
    ServerOptions options_;
    int log_fd_;  // as given, for saying where the trace goes
    LogWriter log_;
    Kernel kernel_;
    int epoll_fd_ = -1;
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    int reserve_fd_ = -1;  // /dev/null, given up to take one connection when out of descriptors
    bool stopping_ = false;
    int connection_count_ = 0;
    int task_count_ = 0;
    int unidentified_ = 0;      // accepted, no Hello yet, not doomed
    int control_sessions_ = 0;  // not doomed
    bool accepting_ = true;     // the listen socket is watched
    std::int64_t accept_retry_at_ = 0;
    bool accept_trouble_noted_ = false;
    bool silent_noted_ = false;
    std::int64_t next_sweep_ = 0;
    std::vector<std::unique_ptr<Connection>> by_fd_;
    std::vector<int> task_fd_;  // task id -> descriptor, or -1
    std::vector<int> doomed_;
    std::vector<char> inbox_;
    std::vector<char> call_copy_;  // a call taken out of its region
    RobustList robust_;
    Word32 serving_ = 0;  // the state word of every region while this kernel serves
    SpinPolicy spin_;
    std::vector<int> watched_;  // descriptors of the tasks whose regions are polled
    std::int64_t spin_until_ = 0;
    std::int64_t window_ns_ = 0;
};

}  // namespace host_kernel
