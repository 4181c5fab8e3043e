// The kernel's event loop: one thread, every socket non-blocking, so that no task can hold
// the kernel up. Connections become tasks of the Kernel or control sessions of the
// host_kernel command. A task's calls come through its regions (task_link.h): the loop
// learns of one from the task's doorbell in epoll, or, for tasks answered a moment ago,
// by polling their regions for a while when that pays (spin.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acceptor.h"
#include "admission.h"
#include "connection_table.h"
#include "host_kernel/socket_dir.h"
#include "kernel.h"
#include "kernel_files.h"
#include "log_writer.h"
#include "poller.h"
#include "task_link.h"
#include "waker.h"
#include "watch_set.h"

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

    // The lock that the caller took, held from now on (and taken again when its file is
    // removed).
    void hold_lock(int fd) { files_.hold_lock(fd); }
    // Binds the socket (the caller holds the lock, so a socket left there is stale),
    // listens, watches the directory, and takes SIGTERM, SIGINT and SIGHUP as requests to
    // stop. False with a reason in error.
    bool open(std::string& error);
    // Serves until a stop request, one of those signals or the idle limit; then removes
    // the socket and closes every connection.
    void run();
    // One round of the loop: polls the tasks answered a moment ago, or waits for the next
    // event or time-out (at most longest_wait_ms when that is 0 or more) and serves it.
    // False when the kernel is to stop.
    bool turn(int longest_wait_ms = -1);
    // Takes a connected socket as if it had been accepted.
    void adopt(int fd) { admit(fd, false); }

    void reply(ID task, ER result, W value, const char* data, W size) override;
    void close_task(ID task, bool terminated) override;

  private:
    // server.cpp: the loop
    bool serve_round(int longest_wait_ms);
    void note(const std::string& line);
    bool catch_signals(std::string& error);
    bool idle_too_long(std::int64_t now);
    int wait_timeout(std::int64_t now);
    bool wait_and_dispatch(int timeout_ms);
    void dispatch(const epoll_event& event);
    void signalled();
    void files_changed();
    void mend_files(std::int64_t now);
    void connection_event(int fd, std::uint32_t events);
    void after_events();
    void reap();
    void shut_down();

    // server_admission.cpp: who gets in
    void accept_all();
    void accept_control();
    void admit(int fd, bool through_reserve, bool control_line = false);
    // What the acceptor of one socket hands its connections to.
    Acceptor::Admit admitter(bool control_line);

    // server_sessions.cpp: what comes on the sockets, and what goes out on them
    void readable(Connection& conn);
    void hello(Connection& conn, const char* data, long size);
    void welcome(Connection& conn, const std::string& name);
    void control(Connection& conn, W operation);
    void status(Connection& conn);
    void transmit(Connection& conn, const void* head, std::size_t head_size, const void* body,
                  std::size_t body_size);
    void reply_to(Connection& conn, W kind, ER result, W value = 0, const char* data = nullptr,
                  W size = 0);
    void flush(Connection& conn);
    void watch_output(Connection& conn, bool on);

    // server_tasks.cpp: a task's calls through its regions
    bool link_task(Connection& conn);
    void link_failed(const Connection& conn, const std::string& reason);
    void count_refused_links();
    void rang(int fd);
    bool take_posted(Connection& conn);
    void answer(Connection& conn, ER result, W value, const char* data, W size);
    void release_link(Connection& conn, Word32 ended);

    // server_polling.cpp: the polling of the regions of tasks answered a moment ago
    void poll_watched(std::int64_t now);
    bool end_polling(std::int64_t now);
    void watch(Connection& conn, std::int64_t now);
    void unwatch(Connection& conn);
    bool serve_watched(std::int64_t now);

    Paths paths_;
    ServerOptions options_;
    int log_fd_;  // as given, for saying where the trace goes
    LogWriter log_;
    Kernel kernel_;
    Poller poller_;
    KernelFiles files_;
    std::int64_t files_check_at_ = -1;  // when to look at the kernel's files again; -1: never
    ConnectionTable connections_;
    Acceptor acceptor_;          // the task socket
    Acceptor control_acceptor_;  // the control socket
    Admission admission_;
    int signal_fd_ = -1;
    bool stopping_ = false;
    std::int64_t idle_since_;
    std::int64_t last_epoll_ = 0;
    bool links_refused_noted_ = false;  // a task refused its regions, since the last welcomed
    std::uint64_t links_refused_ = 0;   // refused since, beside the one noted
    std::int64_t last_link_failure_ = 0;
    std::vector<char> inbox_;
    std::vector<char> call_copy_;  // a call taken out of its region
    RobustList robust_;
    Word32 serving_ = 0;            // the state word of every region while this kernel serves
    WatchSet watching_;             // the tasks whose regions are polled
    std::vector<Word32*> to_wake_;  // the state words of tasks answered in this round
    Waker waker_;
};

}  // namespace host_kernel
