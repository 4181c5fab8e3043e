// The loop: what wakes it, and what it does with each event.
#include "server.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host_kernel/control.h"
#include "server_limits.h"

namespace host_kernel {

using namespace server_limits;

// Runs the kernel's event loop, from first socket to shutdown. open() makes the sockets, signal
// descriptor and directory watch and puts them in one epoll set; run() then repeats turn() until a
// round says to end. A round either polls the regions of recently answered tasks or sleeps in
// epoll until an event or the nearest deadline, dispatches by the value stored with each
// descriptor, and then handles timers. Connections are only marked doomed while events are
// handled; reap() releases them afterwards. Futex wakes gather in to_wake_ and go out when the
// round is over.
Server::Server(const Paths& paths, const ServerOptions& options, int log_fd)
    : paths_(paths),
      options_(options),
      log_fd_(log_fd),
      log_(log_fd),
      kernel_(*this, [this](const std::string& line) { note(line); }),
      poller_([this](const std::string& line) { note(line); }),
      files_(paths, [this](const std::string& line) { note(line); }),
      acceptor_(poller_, [this](const std::string& line) { note(line); }),
      control_acceptor_(poller_, [this](const std::string& line) { note(line); }),
      admission_([this](const std::string& line) { note(line); }),
      idle_since_(Kernel::now()),
      inbox_(MAX_CALL_PACKET),
      call_copy_(MAX_MESSAGE),
      serving_(static_cast<Word32>(gettid()) | STATE_WAITERS),
      watching_(options.spin_us, MAX_WATCHED) {
    kernel_.set_trace(options.trace);
}

Server::~Server() { shut_down(); }

void Server::note(const std::string& line) { log_.line(line); }

bool Server::open(std::string& error) {
    int listen_fd = files_.listen(error);
    if (listen_fd < 0) {
        return false;
    }
    // Comes before the first use of poller_, because catch_signals also checks that the epoll set
    // exists. acceptor_ does not have the socket yet, so a failure here removes its path and
    // closes it by hand.
    if (!catch_signals(error)) {
        files_.remove_socket();
        close(listen_fd);
        return false;
    }
    // A robust futex list belongs to the thread that installs it, and serving_ took its thread id
    // in the constructor. So constructing, opening and running must happen on one thread, and
    // after any fork.
    if (!robust_.install()) {
        note("host kernel: no robust futex list; tasks will not see this kernel die");
    }
    if (!acceptor_.listen(listen_fd)) {
        error = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    if (files_.has_control()) {
        int control_fd = files_.listen(KernelFiles::Line::control, error);
        if (control_fd < 0) {
            return false;
        }
        if (!control_acceptor_.listen(control_fd)) {
            error = std::string("event loop: ") + std::strerror(errno);
            return false;
        }
        control_acceptor_.keep_reserve();
    }
    // Not fatal: without a watch the loop looks at the files by time instead, through
    // files_check_at_.
    if (!files_.watch() ||
        !poller_.add(files_.watch_fd(), static_cast<std::uint32_t>(files_.watch_fd()), EPOLLIN,
                     "directory watch")) {
        note("host kernel: " + paths_.dir + " cannot be watched; its files are looked at " +
             "every second");
        files_check_at_ = Kernel::now() + FILES_CHECK_INTERVAL;
    }
    std::string ending =
        options_.idle_exit > 0
            ? ", ends after " + std::to_string(options_.idle_exit) + " s without a task"
            : ", runs until stopped";
    acceptor_.keep_reserve();
    note("host kernel: pid " + std::to_string(getpid()) + ", socket " + paths_.socket + ending);
    return true;
}

// SIGTERM, SIGINT and SIGHUP come as events of the loop, like any other.
bool Server::catch_signals(std::string& error) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        signal(number, SIG_DFL);  // an ignored signal would never reach the signalfd
        sigaddset(&signals, number);
    }
    // Blocked before the signalfd is made; otherwise a signal would take its default action and
    // end the process without shut_down().
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a peer that has gone then fails with EPIPE instead of killing the kernel.
    signal(SIGPIPE, SIG_IGN);
    if (!poller_.ready()) {
        error = std::string("event loop: ") + std::strerror(poller_.error());
        return false;
    }
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0 ||
        !poller_.add(signal_fd_, static_cast<std::uint32_t>(signal_fd_), EPOLLIN, "signals")) {
        error = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::run() {
    idle_since_ = Kernel::now();
    while (turn()) {
    }
    shut_down();
}

bool Server::turn(int longest_wait_ms) {
    bool go_on = serve_round(longest_wait_ms);
    // Also done after the last round, so wakes collected while stopping are not lost.
    waker_.wake(to_wake_);
    return go_on;
}

bool Server::serve_round(int longest_wait_ms) {
    std::int64_t now = Kernel::now();
    int timeout = 0;
    if (watching_.polling(now)) {
        // Tasks answered a moment ago are likely to call again within the spin: look at
        // their regions, and only now and then at everything else.
        poll_watched(now);
        // While polling, most rounds may end here, without epoll or after_events(); signals, new
        // connections and time-outs wait until EPOLL_WHILE_SPINNING_NS has passed since the last
        // look. That look uses time-out 0, so it does not sleep.
        if (now - last_epoll_ < EPOLL_WHILE_SPINNING_NS) {
            return !stopping_;
        }
    } else {
        if (end_polling(now)) {
            return !stopping_;  // a call came in just before the polling ended
        }
        now = Kernel::now();
        if (idle_too_long(now)) {
            return false;
        }
        timeout = wait_timeout(now);
        // A negative longest_wait_ms sets no cap, and a time-out of -1 counts as longer than any
        // cap. With a cap of 50, -1 becomes 50 and 20 stays 20.
        if (longest_wait_ms >= 0 && (timeout < 0 || timeout > longest_wait_ms)) {
            timeout = longest_wait_ms;
        }
    }
    if (!wait_and_dispatch(timeout)) {
        return false;
    }
    after_events();
    return !stopping_;
}

bool Server::idle_too_long(std::int64_t now) {
    // Widened before multiplying: 3 s is already 3,000,000,000 ns, more than a 32-bit int holds.
    const std::int64_t idle_ns = std::int64_t{options_.idle_exit} * 1000000000;
    if (kernel_.task_count() > 0) {
        // Moves along while any task exists, so the limit counts from the last round that saw one.
        idle_since_ = now;
        return false;
    }
    if (idle_ns <= 0 || now - idle_since_ < idle_ns) {
        return false;
    }
    note("host kernel: no task for " + std::to_string(options_.idle_exit) + " s, stopping");
    return true;
}

// Milliseconds until the next time-out of a task, the idle limit, the next try to accept
// or the next look at time limits; -1: none is due.
int Server::wait_timeout(std::int64_t now) {
    std::int64_t deadline = kernel_.next_deadline();
    auto earliest = [&deadline](std::int64_t at) {
        // A negative deadline means nothing is due yet, so the first candidate always replaces it.
        if (deadline < 0 || at < deadline) {
            deadline = at;
        }
    };
    if (options_.idle_exit > 0 && kernel_.task_count() == 0) {
        earliest(idle_since_ + std::int64_t{options_.idle_exit} * 1000000000);
    }
    for (const Acceptor* acceptor : {&acceptor_, &control_acceptor_}) {
        if (std::int64_t retry = acceptor->retry_at(); retry >= 0) {
            earliest(retry);
        }
    }
    if (files_check_at_ >= 0) {
        earliest(files_check_at_);
    }
    if (std::int64_t sweep = admission_.sweep_at(connections_, now); sweep >= 0) {
        earliest(sweep);
    }
    if (deadline < 0) {
        return -1;
    }
    std::int64_t wait = deadline - now;
    // Rounded up: a remainder of MS + 1 gives 2, and one below MS gives 1. Rounding down would
    // turn that last part into 0 and make the loop spin until the deadline.
    return wait <= 0 ? 0 : static_cast<int>((wait + MS - 1) / MS);
}

// False when epoll fails: nothing would wake the loop again.
bool Server::wait_and_dispatch(int timeout_ms) {
    epoll_event events[EVENTS_PER_WAIT];
    int n = poller_.wait(events, EVENTS_PER_WAIT, timeout_ms);
    // Saved at once, as later calls may change errno. An interrupted wait (EINTR) dispatches
    // nothing and the loop goes on.
    int error = errno;
    last_epoll_ = Kernel::now();
    if (n < 0 && error != EINTR) {
        note(std::string("host kernel: epoll_wait: ") + std::strerror(error));
        return false;
    }
    for (int i = 0; i < n; ++i) {
        dispatch(events[i]);
        reap();
    }
    return true;
}

void Server::dispatch(const epoll_event& event) {
    std::uint64_t data = event.data.u64;
    // The low 32 bits hold the descriptor. The doorbell tag is tested first, since the number
    // alone does not tell a doorbell from the other kinds.
    int fd = static_cast<int>(data & 0xffffffffu);
    if ((data & DOORBELL_TAG) != 0) {
        rang(fd);
    } else if (fd == acceptor_.fd()) {
        accept_all();
    } else if (fd == control_acceptor_.fd()) {
        accept_control();
    } else if (fd == signal_fd_) {
        signalled();
    } else if (fd == files_.watch_fd()) {
        files_changed();
    } else {
        connection_event(fd, event.events);
    }
}

void Server::signalled() {
    signalfd_siginfo info = {};
    if (read(signal_fd_, &info, sizeof info) > 0) {
        note("host kernel: signal " + std::to_string(info.ssi_signo) + ", stopping");
        // Only sets the flag: the rest of this batch and after_events() still run before
        // serve_round() returns false.
        stopping_ = true;
    }
}

void Server::files_changed() {
    if (files_.changed()) {
        mend_files(Kernel::now());
    }
}

void Server::mend_files(std::int64_t now) {
    int fresh_control = -1;
    int fresh = files_.mend(&fresh_control);
    // -1 means the old socket's path still leads to it, or that no new one could be made; the
    // acceptor then keeps what it has.
    if (fresh >= 0) {
        acceptor_.replace(fresh, now, admitter(false));
    }
    if (fresh_control >= 0) {
        control_acceptor_.replace(fresh_control, now, admitter(true));
    }
    if (files_.replaced() && !stopping_) {
        int holder = lock_holder(paths_);
        note("host kernel: another kernel" +
             (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) + " holds " +
             paths_.lock + " and listens on " + paths_.socket + "; stopping");
        stopping_ = true;
    }
    // Cleared first, so a timed look that has just been done does not stay due and keep
    // wait_timeout() at 0.
    files_check_at_ = -1;
    if (files_.retry_due()) {
        files_check_at_ = now + FILES_RETRY;
    } else if (files_.watch_fd() < 0) {
        files_check_at_ = now + FILES_CHECK_INTERVAL;
    }
}

void Server::connection_event(int fd, std::uint32_t events) {
    Connection* conn = connections_.find(fd);
    // An earlier event of the same batch may have ended this connection, so a missing one is
    // normal.
    if (conn == nullptr || conn->doomed()) {
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flush(*conn);
    }
    // Checked again because flush() may have doomed the connection. epoll reports hang-ups and
    // errors even when not asked to, and they take the same path as input.
    if (!conn->doomed() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        readable(*conn);
    }
}

// Time-outs and timers, after the events of one wait.
void Server::after_events() {
    std::int64_t now = Kernel::now();
    kernel_.expire(now);
    acceptor_.retry(now, admitter(false));
    control_acceptor_.retry(now, admitter(true));
    if (files_check_at_ >= 0 && now >= files_check_at_) {
        mend_files(now);
    }
    admission_.sweep_if_due(connections_, now);
    // Expiry and the sweep run outside the per-event reaping, so whatever they doomed is collected
    // here, before the next sleep.
    reap();
}

void Server::reap() {
    // Removing a task answers others, which may find more connections broken.
    while (std::unique_ptr<Connection> conn = connections_.take_doomed()) {
        if (ID task = connections_.unbind_task(*conn); task != 0) {
            kernel_.remove_task(task);
        }
        release_link(*conn, ENDED_RELEASED);
        // Must precede close(): epoll refuses to remove a descriptor that is no longer open.
        poller_.remove(conn->fd, "connection");
        close(conn->fd);
        // The freed number goes to the control socket's reserve first.
        if (control_acceptor_.fd() >= 0) {
            control_acceptor_.descriptor_freed();
        }
        acceptor_.descriptor_freed();
    }
}

// Runs twice in the usual course, from run() and from the destructor, so each step must do no harm
// when repeated: the connections are cleared and signal_fd_ is reset to -1.
void Server::shut_down() {
    waker_.wake(to_wake_);
    count_refused_links();
    if (acceptor_.fd() >= 0) {
        // The socket goes first, so that no task connects to a kernel that is leaving.
        files_.remove_socket();
        acceptor_.close();
        control_acceptor_.close();
    }
    connections_.for_each([this](Connection& conn) {
        release_link(conn, ENDED_STOPPED);
        // The last chance for queued output, so it comes before the close.
        flush(conn);
        close(conn.fd);
    });
    connections_.clear();
    if (signal_fd_ >= 0) {
        close(signal_fd_);
        signal_fd_ = -1;
    }
}

}  // namespace host_kernel
