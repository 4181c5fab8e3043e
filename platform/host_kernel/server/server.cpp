#include "server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "decode.h"
#include "host_kernel/transport.h"

namespace host_kernel {

namespace {

// Packets taken from one connection before the others get their turn.
constexpr int PACKETS_PER_TURN = 16;
// A task has at most one answer and a notice outstanding; a status listing is longer.
constexpr std::size_t MAX_QUEUED_PACKETS = 64;
constexpr std::size_t TEXT_CHUNK = 32 * 1024;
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

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Where the log descriptor leads, as a person would look for it: the log file of a
// kernel in the background, the terminal or pipe of one in the foreground.
std::string trace_destination(int log_fd, const std::string& log_path) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(log_fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    std::string where = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    if (where == log_path) {
        return where;
    }
    std::string pid = std::to_string(getpid());
    return "the standard error of host_kernel run, pid " + pid +
           (where.empty() ? std::string() : " (" + where + ")");
}

}  // namespace

Server::Server(const Paths& paths, const ServerOptions& options, int log_fd)
    : paths_(paths),
      options_(options),
      log_fd_(log_fd),
      log_(log_fd),
      kernel_(*this, [this](const std::string& line) { note(line); }),
      task_fd_(TASK_ID_LAST + 1, -1),
      inbox_(MAX_CALL_PACKET),
      call_copy_(MAX_MESSAGE),
      spin_(options.spin_us) {
    kernel_.set_trace(options.trace);
}

Server::~Server() { shut_down(); }

void Server::note(const std::string& line) { log_.line(line); }

bool Server::open(std::string& error) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths_.socket.c_str(), paths_.socket.size() + 1);
    // A socket left there is stale (the caller holds the lock); anything else is not ours
    // to remove, and bind would call it an address in use.
    struct stat st = {};
    if (lstat(paths_.socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        error = paths_.socket + ": " + (S_ISDIR(st.st_mode) ? "a directory" : "a file") +
                " in the socket's place; remove it";
        return false;
    }
    unlink(paths_.socket.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    mode_t old_mask = umask(077);
    bool bound = listen_fd_ >= 0 &&
                 bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(listen_fd_, 128) == 0;
    umask(old_mask);
    if (!bound) {
        error = paths_.socket + ": " + std::strerror(errno);
        return false;
    }

    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        signal(number, SIG_DFL);  // an ignored signal would never reach the signalfd
        sigaddset(&signals, number);
    }
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (signal_fd_ < 0 || epoll_fd_ < 0) {
        error = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    serving_ = static_cast<Word32>(gettid()) | STATE_WAITERS;
    if (!robust_.install()) {
        note("host kernel: no robust futex list; tasks will not see this kernel die");
    }
    for (int fd : {listen_fd_, signal_fd_}) {
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
    }
    std::string ending =
        options_.idle_exit > 0
            ? ", ends after " + std::to_string(options_.idle_exit) + " s without a task"
            : ", runs until stopped";
    keep_reserve();
    note("host kernel: pid " + std::to_string(getpid()) + ", socket " + paths_.socket + ending);
    return true;
}

Server::Connection* Server::connection(int fd) const {
    if (fd < 0 || static_cast<std::size_t>(fd) >= by_fd_.size()) {
        return nullptr;
    }
    return by_fd_[static_cast<std::size_t>(fd)].get();
}

void Server::run() {
    epoll_event events[64];
    const std::int64_t idle_ns = std::int64_t{options_.idle_exit} * 1000000000;
    std::int64_t idle_since = Kernel::now();
    std::int64_t last_epoll = 0;
    while (!stopping_) {
        std::int64_t now = monotonic_ns();
        int timeout = -1;
        if (!watched_.empty() && now < spin_until_) {
            // Tasks answered a moment ago are likely to call again within the spin: look at
            // their regions, and only now and then at everything else.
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
            // Even while calls keep coming, the others get their turn.
            if (now - last_epoll < EPOLL_WHILE_SPINNING_NS) {
                continue;
            }
            timeout = 0;
        } else {
            if (!watched_.empty()) {
                spin_.record(now, 0, false);
                if (stop_watching()) {
                    reap();
                    continue;  // a call came in just before the polling ended
                }
            }
            std::int64_t deadline = kernel_.next_deadline();
            now = Kernel::now();
            if (task_count_ > 0) {
                idle_since = now;
            } else if (idle_ns > 0) {
                if (now - idle_since >= idle_ns) {
                    note("host kernel: no task for " + std::to_string(options_.idle_exit) +
                         " s, stopping");
                    break;
                }
                if (deadline < 0 || idle_since + idle_ns < deadline) {
                    deadline = idle_since + idle_ns;
                }
            }
            std::int64_t timer = next_timer(now);
            if (timer >= 0 && (deadline < 0 || timer < deadline)) {
                deadline = timer;
            }
            if (deadline >= 0) {
                std::int64_t wait = deadline - now;
                timeout = wait <= 0 ? 0 : static_cast<int>((wait + 999999) / 1000000);
            }
        }
        int n = epoll_wait(epoll_fd_, events, 64, timeout);
        last_epoll = monotonic_ns();
        if (n < 0 && errno != EINTR) {
            note(std::string("host kernel: epoll_wait: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            std::uint64_t data = events[i].data.u64;
            int fd = static_cast<int>(data & 0xffffffffu);
            if ((data & DOORBELL_TAG) != 0) {
                Connection* conn = connection(fd);
                if (conn != nullptr && !conn->doomed && conn->link) {
                    take_posted(*conn);
                }
            } else if (fd == listen_fd_) {
                accept_all();
            } else if (fd == signal_fd_) {
                signalfd_siginfo info = {};
                if (read(signal_fd_, &info, sizeof info) > 0) {
                    note("host kernel: signal " + std::to_string(info.ssi_signo) + ", stopping");
                    stopping_ = true;
                }
            } else if (Connection* conn = connection(fd); conn != nullptr && !conn->doomed) {
                if ((events[i].events & EPOLLOUT) != 0) {
                    flush(*conn);
                }
                if (!conn->doomed && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                    readable(*conn);
                }
            }
            reap();
        }
        now = Kernel::now();
        kernel_.expire(now);
        if (!accepting_ && now >= accept_retry_at_) {
            resume_accepting();
        }
        if (unidentified_ + control_sessions_ > 0 && now >= next_sweep_) {
            sweep(now);
        }
        reap();
    }
    shut_down();
}

// Takes the next call of every polled task that has posted one; true when one did.
bool Server::serve_watched(std::int64_t now) {
    bool took = false;
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        Connection* conn = connection(watched_[i]);
        if (conn == nullptr || conn->doomed || !conn->link) {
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
    if (conn.watched) {
        return;
    }
    if (watched_.size() >= MAX_WATCHED) {
        Connection* oldest = connection(watched_.front());
        watched_.erase(watched_.begin());
        if (oldest != nullptr) {
            unwatch(*oldest);
        }
    }
    conn.watched = true;
    store_release(conn.link->reply().watching, 1);
    watched_.push_back(conn.fd);
}

// After this the task rings for its next call; one posted before it rang is taken now.
void Server::unwatch(Connection& conn) {
    if (!conn.watched) {
        return;
    }
    conn.watched = false;
    if (!conn.link) {
        return;
    }
    store_release(conn.link->reply().watching, 0);
    full_fence();
    if (!conn.doomed && load_acquire(conn.link->call().posted) != conn.taken) {
        take_posted(conn);
    }
}

// Ends the polling of every task; true when a call was taken on the way.
bool Server::stop_watching() {
    std::vector<int> fds;
    fds.swap(watched_);
    bool took = false;
    for (int fd : fds) {
        Connection* conn = connection(fd);
        if (conn != nullptr) {
            Word32 before = conn->taken;
            unwatch(*conn);
            took = took || conn->taken != before;
        }
    }
    return took;
}

// The earliest time at which accept is to be tried again or time limits looked at; -1:
// none.
std::int64_t Server::next_timer(std::int64_t now) {
    std::int64_t timer = -1;
    if (!accepting_) {
        timer = accept_retry_at_;
    }
    if (unidentified_ + control_sessions_ > 0) {
        if (next_sweep_ <= 0) {
            next_sweep_ = now + SWEEP_INTERVAL;
        }
        if (timer < 0 || next_sweep_ < timer) {
            timer = next_sweep_;
        }
    }
    return timer;
}

void Server::sweep(std::int64_t now) {
    next_sweep_ = now + SWEEP_INTERVAL;
    for (auto& conn : by_fd_) {
        if (!conn || conn->doomed) {
            continue;
        }
        bool silent = conn->role == 0 && now - conn->since >= HELLO_TIME_LIMIT;
        bool lingering = conn->role == ROLE_CONTROL && now - conn->since >= CONTROL_TIME_LIMIT;
        if (silent && !silent_noted_) {
            note("host kernel: closing connections that say nothing within " +
                 std::to_string(HELLO_TIME_LIMIT / MS) + " ms (noted once)");
            silent_noted_ = true;
        }
        if (silent || lingering) {
            doom(*conn);
        }
    }
}

void Server::close_oldest_unidentified() {
    Connection* oldest = nullptr;
    for (auto& conn : by_fd_) {
        if (conn && !conn->doomed && conn->role == 0 &&
            (oldest == nullptr || conn->since < oldest->since)) {
            oldest = conn.get();
        }
    }
    if (oldest != nullptr) {
        if (!silent_noted_) {
            note("host kernel: more than " + std::to_string(MAX_UNIDENTIFIED) +
                 " connections that have not said who they are: closing the oldest (noted "
                 "once)");
            silent_noted_ = true;
        }
        doom(*oldest);
    }
}

// Out of descriptors (or memory): the listen socket would wake the loop at once, again
// and again, so it is not watched until accept is likely to work.
void Server::stop_accepting(int error) {
    if (!accept_trouble_noted_) {
        note(std::string("host kernel: accept: ") + std::strerror(error) +
             "; until a descriptor is free, new tasks are refused and only control requests "
             "are taken");
        accept_trouble_noted_ = true;
    }
    if (accepting_) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accepting_ = false;
    }
    accept_retry_at_ = Kernel::now() + ACCEPT_RETRY;
}

void Server::keep_reserve() {
    if (reserve_fd_ < 0) {
        reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

void Server::resume_accepting() {
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event);
    accepting_ = true;
    accept_all();
}

void Server::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        bool through_reserve = false;
        if (fd < 0 && out_of_descriptors(errno) && reserve_fd_ >= 0) {
            // The descriptor kept for this lets one more in: a control request is served,
            // a task refused (it would take the last descriptor for good).
            int error = errno;
            close(reserve_fd_);
            reserve_fd_ = -1;
            fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            through_reserve = fd >= 0;
            if (fd < 0) {
                keep_reserve();
                errno = error;
            }
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (out_of_descriptors(errno)) {
                stop_accepting(errno);
            } else if (errno == EAGAIN) {
                // Every connection that waited is taken: the trouble is over.
                if (accept_trouble_noted_) {
                    note("host kernel: accepting new connections again");
                    accept_trouble_noted_ = false;
                }
            } else {
                note(std::string("host kernel: accept: ") + std::strerror(errno));
            }
            return;
        }
        if (unidentified_ >= MAX_UNIDENTIFIED) {
            close_oldest_unidentified();
        }
        uid_t uid = 0;
        pid_t pid = 0;
        ER refusal = kernlib::E_OK;
        if (!peer_credentials(fd, &uid, &pid) || uid != geteuid()) {
            note("host kernel: refused pid " + std::to_string(pid) + " of uid " +
                 std::to_string(uid));
            refusal = kernlib::E_OACV;
        }
        if (static_cast<std::size_t>(fd) >= by_fd_.size()) {
            by_fd_.resize(static_cast<std::size_t>(fd) + 1);
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        conn->pid = pid;
        conn->refusal = refusal;
        conn->since = Kernel::now();
        conn->through_reserve = through_reserve;
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
        by_fd_[static_cast<std::size_t>(fd)] = std::move(conn);
        ++connection_count_;
        ++unidentified_;
    }
}

void Server::readable(Connection& conn) {
    for (int i = 0; i < PACKETS_PER_TURN && !conn.doomed; ++i) {
        bool truncated = false;
        long n = receive_packet(conn.fd, inbox_.data(), inbox_.size(), &truncated, MSG_DONTWAIT);
        if (n == -EAGAIN || n == -EINTR) {
            return;
        }
        if (n <= 0) {
            doom(conn);  // closed, or broken
            return;
        }
        if (conn.closing) {
            continue;  // what comes after the end is not read
        }
        if (conn.role == 0) {
            hello(conn, inbox_.data(), n);
        } else {
            // A task calls through its region, and a control session says nothing after
            // its Hello.
            if (conn.role == ROLE_TASK) {
                note("host kernel: task " + std::to_string(conn.task) +
                     " sent a packet on its socket");
            }
            doom(conn);
        }
    }
}

void Server::hello(Connection& conn, const char* data, long size) {
    --unidentified_;  // whatever it says, it has spoken
    conn.spoke = true;
    HelloRequest hi = decode_hello(data, size);
    if (hi.kind == HelloRequest::Kind::invalid) {
        doom(conn);
        return;
    }
    if (conn.refusal != kernlib::E_OK) {
        // Answered only now, so that the peer finds its refusal, not a reset connection.
        Welcome refused = {PROTOCOL_MAGIC, conn.refusal, 0, getpid()};
        conn.role = ROLE_TASK;
        conn.closing = true;
        transmit(conn, &refused, sizeof refused, nullptr, 0);
        return;
    }
    if (hi.kind == HelloRequest::Kind::control) {
        conn.role = ROLE_CONTROL;
        conn.since = Kernel::now();
        if (++control_sessions_ > MAX_CONTROL_CONNECTIONS) {
            conn.closing = true;
            reply_to(conn, REPLY_END, kernlib::E_NOMEM);
            if (conn.out.empty()) {
                doom(conn);
            }
            return;
        }
        control(conn, hi.control);
        return;
    }
    Welcome welcome = {PROTOCOL_MAGIC, kernlib::E_OK, 0, getpid()};
    welcome.result =
        conn.through_reserve ? kernlib::E_NOMEM : kernel_.add_task(conn.pid, &welcome.task);
    conn.role = ROLE_TASK;
    if (welcome.result == kernlib::E_OK) {
        ++task_count_;
        conn.task = welcome.task;
        task_fd_[static_cast<std::size_t>(welcome.task)] = conn.fd;
        if (welcome_task(conn)) {
            return;
        }
        welcome.result = kernlib::E_NOMEM;
        welcome.task = 0;
        task_fd_[static_cast<std::size_t>(conn.task)] = -1;
        --task_count_;
        kernel_.remove_task(conn.task);
        conn.task = 0;
    }
    conn.closing = true;
    transmit(conn, &welcome, sizeof welcome, nullptr, 0);
}

// Makes the task's regions and doorbell and sends them with its Welcome; false when they
// cannot be made or sent.
bool Server::welcome_task(Connection& conn) {
    std::string error;
    std::unique_ptr<TaskLink> link = TaskLink::create(serving_, error);
    if (!link) {
        note("host kernel: task " + std::to_string(conn.task) + ": " + error);
        return false;
    }
    Welcome welcome = {PROTOCOL_MAGIC, kernlib::E_OK, conn.task, getpid()};
    // The Welcome is the first packet on an empty socket: it fits.
    int sent = send_packet_with_fds(conn.fd, &welcome, sizeof welcome, link->passed_fds(), 3,
                                    MSG_DONTWAIT);
    link->drop_passed();
    if (sent != 0) {
        note("host kernel: task " + std::to_string(conn.task) +
             ": Welcome: " + std::strerror(-sent));
        return false;
    }
    // Edge-triggered: every ring is an event of its own, so the counter is never read
    // (one system call less per call; it cannot fill up in 2^64 rings).
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = DOORBELL_TAG | static_cast<std::uint32_t>(conn.fd);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, link->doorbell(), &event) != 0) {
        note(std::string("host kernel: doorbell: ") + std::strerror(errno));
        doom(conn);
    }
    robust_.add(link->reply());
    conn.link = std::move(link);
    conn.taken = 0;  // a fresh area; the task may have posted its first call already
    return true;
}

void Server::control(Connection& conn, W operation) {
    conn.closing = true;
    switch (operation) {
        case CONTROL_STATUS: {
            std::string dropped;
            if (log_.dropped() > 0) {
                dropped = ", " + std::to_string(log_.dropped()) +
                          " lines of trace and notes dropped (the log did not take them)";
            }
            std::string text = "host kernel pid " + std::to_string(getpid()) + ", socket " +
                               paths_.socket + ", trace " + (kernel_.tracing() ? "on" : "off") +
                               dropped + "\n" + kernel_.status();
            for (std::size_t at = 0; at < text.size(); at += TEXT_CHUNK) {
                std::size_t size = std::min(TEXT_CHUNK, text.size() - at);
                reply_to(conn, REPLY_TEXT, kernlib::E_OK, 0, text.data() + at,
                         static_cast<W>(size));
            }
            reply_to(conn, REPLY_END, kernlib::E_OK);
            break;
        }
        case CONTROL_STOP:
            note("host kernel: stop requested");
            stopping_ = true;
            reply_to(conn, REPLY_END, kernlib::E_OK);
            break;
        case CONTROL_TRACE_ON:
        case CONTROL_TRACE_OFF: {
            bool on = operation == CONTROL_TRACE_ON;
            kernel_.set_trace(on);
            std::string text =
                on ? "trace on: written to " + trace_destination(log_fd_, paths_.log) + "\n"
                   : "trace off\n";
            reply_to(conn, REPLY_TEXT, kernlib::E_OK, 0, text.data(), static_cast<W>(text.size()));
            reply_to(conn, REPLY_END, kernlib::E_OK);
            break;
        }
        default:
            reply_to(conn, REPLY_END, kernlib::E_PAR);
            break;
    }
    if (conn.out.empty()) {
        doom(conn);
    }
}

// Takes the task's posted call, if there is a new one; true when it did.
bool Server::take_posted(Connection& conn) {
    Word32 posted = load_acquire(conn.link->call().posted);
    if (posted == conn.taken) {
        return false;
    }
    // One call at a time: a task that posts again before its answer breaks the protocol.
    if (conn.awaiting_reply) {
        note("host kernel: task " + std::to_string(conn.task) + " sent a call out of turn");
        doom(conn);
        return false;
    }
    conn.taken = posted;
    Call call;
    if (!take_call(conn.link->call(), call_copy_, call)) {
        answer(conn, kernlib::E_PAR, 0, nullptr, 0);
        return true;
    }
    conn.awaiting_reply = true;
    kernel_.call(conn.task, call);
    return true;
}

// Writes the answer to the task's call, then its number, and wakes the task if it sleeps.
void Server::answer(Connection& conn, ER result, W value, const char* data, W size) {
    ReplyArea& area = conn.link->reply();
    ReplyHeader header = {REPLY_RESULT, result, value, size};
    if (size > 0) {
        std::memcpy(area.data, data, static_cast<std::size_t>(size));
    }
    std::memcpy(&area.header, &header, sizeof header);
    store_release(area.answered, conn.taken);
    store_release(area.state, area.state ^ STATE_ANSWER_TOGGLE);
    full_fence();  // pairs with the task's between setting `sleeping` and its last look
    if (load_acquire(conn.link->call().sleeping) != 0) {
        futex_wake(&area.state);
    }
    if (spin_.enabled()) {
        conn.answered_at = monotonic_ns();
        watch(conn, conn.answered_at);
    }
}

void Server::reply(ID task, ER result, W value, const char* data, W size) {
    Connection* conn = connection(task_fd_[static_cast<std::size_t>(task)]);
    if (conn == nullptr || conn->doomed || !conn->link) {
        return;
    }
    conn->awaiting_reply = false;
    answer(*conn, result, value, data, size);
}

// The task may no longer call: its state word says why, and wakes it if it sleeps.
void Server::release_link(Connection& conn, Word32 ended) {
    if (!conn.link) {
        return;
    }
    std::vector<int>::iterator at = std::find(watched_.begin(), watched_.end(), conn.fd);
    if (at != watched_.end()) {
        watched_.erase(at);
    }
    conn.watched = false;
    ReplyArea& area = conn.link->reply();
    robust_.remove(area);
    store_release(area.ended, ended);
    store_release(area.state, STATE_CLOSED);
    futex_wake(&area.state);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn.link->doorbell(), nullptr);
    conn.link.reset();
}

void Server::close_task(ID task, bool terminated) {
    Connection* conn = connection(task_fd_[static_cast<std::size_t>(task)]);
    task_fd_[static_cast<std::size_t>(task)] = -1;
    if (conn == nullptr) {
        return;
    }
    if (conn->task != 0) {
        --task_count_;
    }
    conn->task = 0;  // the kernel has let it go already
    conn->awaiting_reply = false;
    release_link(*conn, terminated ? ENDED_TERMINATED : ENDED_RELEASED);
    conn->closing = true;
    if (conn->out.empty()) {
        doom(*conn);
    }
}

void Server::reply_to(Connection& conn, W kind, ER result, W value, const char* data, W size) {
    ReplyHeader header = {kind, result, value, size};
    transmit(conn, &header, sizeof header, data, static_cast<std::size_t>(size));
}

void Server::transmit(Connection& conn, const void* head, std::size_t head_size, const void* body,
                      std::size_t body_size) {
    if (conn.doomed) {
        return;
    }
    if (conn.out.empty()) {
        int sent = send_packet(conn.fd, head, head_size, body, body_size, MSG_DONTWAIT);
        if (sent == 0) {
            if (conn.closing && conn.role != ROLE_CONTROL) {
                doom(conn);
            }
            return;
        }
        if (sent != -EAGAIN) {
            doom(conn);
            return;
        }
    }
    if (conn.out.size() >= MAX_QUEUED_PACKETS) {
        doom(conn);
        return;
    }
    std::vector<char> packet(head_size + body_size);
    std::memcpy(packet.data(), head, head_size);
    if (body_size > 0) {
        std::memcpy(packet.data() + head_size, body, body_size);
    }
    conn.out.push_back(std::move(packet));
    watch_output(conn, true);
}

void Server::flush(Connection& conn) {
    while (!conn.out.empty()) {
        const std::vector<char>& packet = conn.out.front();
        int sent = send_packet(conn.fd, packet.data(), packet.size(), nullptr, 0, MSG_DONTWAIT);
        if (sent == -EAGAIN) {
            return;
        }
        if (sent != 0) {
            doom(conn);
            return;
        }
        conn.out.pop_front();
    }
    watch_output(conn, false);
    if (conn.closing) {
        doom(conn);
    }
}

void Server::watch_output(Connection& conn, bool on) {
    if (conn.writing == on) {
        return;
    }
    conn.writing = on;
    epoll_event event = {};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.fd = conn.fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn.fd, &event);
}

void Server::doom(Connection& conn) {
    if (!conn.doomed) {
        conn.doomed = true;
        doomed_.push_back(conn.fd);
        if (conn.role == 0 && !conn.spoke) {
            --unidentified_;
        } else if (conn.role == ROLE_CONTROL) {
            --control_sessions_;
        }
    }
}

void Server::reap() {
    // Removing a task answers others, which may find more connections broken.
    while (!doomed_.empty()) {
        int fd = doomed_.back();
        doomed_.pop_back();
        std::unique_ptr<Connection> conn = std::move(by_fd_[static_cast<std::size_t>(fd)]);
        if (!conn) {
            continue;
        }
        if (conn->task != 0) {
            task_fd_[static_cast<std::size_t>(conn->task)] = -1;
            --task_count_;
            kernel_.remove_task(conn->task);
        }
        release_link(*conn, ENDED_RELEASED);
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        --connection_count_;
        keep_reserve();        // the freed number goes to the reserve first
        accept_retry_at_ = 0;  // a descriptor is free: if accepting stopped, try at once
    }
}

void Server::shut_down() {
    if (listen_fd_ >= 0) {
        // The socket goes first, so that no task connects to a kernel that is leaving.
        unlink(paths_.socket.c_str());
        close(listen_fd_);
        listen_fd_ = -1;
    }
    for (auto& conn : by_fd_) {
        if (conn) {
            release_link(*conn, ENDED_STOPPED);
            flush(*conn);
            close(conn->fd);
            conn.reset();
        }
    }
    connection_count_ = 0;
    unidentified_ = 0;
    control_sessions_ = 0;
    doomed_.clear();
    if (signal_fd_ >= 0) {
        close(signal_fd_);
        signal_fd_ = -1;
    }
    if (reserve_fd_ >= 0) {
        close(reserve_fd_);
        reserve_fd_ = -1;
    }
    if (epoll_fd_ >= 0) {
        close(epoll_fd_);
        epoll_fd_ = -1;
    }
}

}  // namespace host_kernel
