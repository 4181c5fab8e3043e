// What comes on the sockets (Hellos, control requests) and what goes out on them.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "decode.h"
#include "host_kernel/transport.h"
#include "server.h"
#include "server_limits.h"

namespace host_kernel {

using namespace server_limits;

namespace {

// Where the log descriptor leads, as a person would look for it: the log file of a
// kernel in the background, the terminal or pipe of one in the foreground.
std::string trace_destination(int log_fd, const std::string& log_path) {
    // readlink adds no terminating zero, so the string is built from the returned length; a failed
    // or empty result leaves it empty, and the answer then names only the pid.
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

// Takes at most PACKETS_PER_TURN packets, so that one busy peer cannot keep the loop from the
// others. The socket is registered without EPOLLET, so epoll reports again whatever is left
// unread. The first packet must be a Hello; a further one ends the connection, unless it is
// closing already.
void Server::readable(Connection& conn) {
    for (int i = 0; i < PACKETS_PER_TURN && !conn.doomed(); ++i) {
        bool truncated = false;
        long n = receive_packet(conn.fd, inbox_.data(), inbox_.size(), &truncated, MSG_DONTWAIT);
        if (n == -EAGAIN || n == -EINTR) {
            return;
        }
        if (n <= 0) {
            connections_.doom(conn);  // closed, or broken
            return;
        }
        // The packet is still taken off the socket, since otherwise it would keep the descriptor
        // readable and wake the loop again and again. A hang-up is seen above and dooms the
        // connection even while it is closing.
        if (conn.stage() == Stage::closing) {
            continue;  // what comes after the end is not read
        }
        if (conn.role() == Role::unidentified) {
            hello(conn, inbox_.data(), n);
            continue;
        }
        // A task calls through its region, and a control session says nothing after its
        // Hello.
        if (conn.role() == Role::task) {
            note("host kernel: task " + std::to_string(conn.task()) +
                 " sent a packet on its socket");
        }
        connections_.doom(conn);
    }
}

// Settles the role by the first packet. The role is set before anything is answered, so that
// readable() does not take a later packet for another Hello. A control request is served on either
// socket, a task only on the task socket.
void Server::hello(Connection& conn, const char* data, long size) {
    HelloRequest hi = decode_hello(data, size);
    if (hi.kind == HelloRequest::Kind::invalid) {
        connections_.doom(conn);
        return;
    }
    if (conn.refusal != kernlib::E_OK) {
        // Answered only now, so that the peer finds its refusal, not a reset connection.
        Welcome refused = {PROTOCOL_MAGIC, conn.refusal, 0, getpid()};
        connections_.set_role(conn, Role::task);
        transmit(conn, &refused, sizeof refused, nullptr, 0);
        connections_.close_when_sent(conn);
        return;
    }
    if (hi.kind == HelloRequest::Kind::task && conn.control_line) {
        Welcome refused = {PROTOCOL_MAGIC, kernlib::E_OACV, 0, getpid()};
        connections_.set_role(conn, Role::task);
        transmit(conn, &refused, sizeof refused, nullptr, 0);
        connections_.close_when_sent(conn);
        return;
    }
    if (hi.kind == HelloRequest::Kind::task) {
        connections_.set_role(conn, Role::task);
        welcome(conn, hi.name);
        return;
    }
    connections_.set_role(conn, Role::control);
    conn.since = Kernel::now();
    // The role is set already, so this session is in the count: exactly MAX_CONTROL_CONNECTIONS
    // are served at once, and the next gets E_NOMEM.
    if (connections_.count(Role::control) > MAX_CONTROL_CONNECTIONS) {
        reply_to(conn, REPLY_END, kernlib::E_NOMEM);
        connections_.close_when_sent(conn);
        return;
    }
    control(conn, hi.control);
}

// A task in the kernel with its regions, or the reason why not in its Welcome.
void Server::welcome(Connection& conn, const std::string& name) {
    // A connection that came in through the reserve never reaches the kernel and is told E_NOMEM.
    // The task is bound before its link is made because link_task() reads conn.task().
    Welcome welcome = {PROTOCOL_MAGIC, kernlib::E_OK, 0, getpid()};
    welcome.result =
        conn.through_reserve ? kernlib::E_NOMEM : kernel_.add_task(conn.pid, name, &welcome.task);
    if (welcome.result == kernlib::E_OK) {
        connections_.bind_task(conn, welcome.task);
        // On success link_task() has sent the Welcome itself, together with the descriptors;
        // sending one here too would give the task a second.
        if (link_task(conn)) {
            return;
        }
        // Undoes the entry: the binding goes first and yields the ID that the kernel is to forget,
        // and the Welcome carries task 0 instead of an ID no longer in use.
        welcome.result = kernlib::E_NOMEM;
        welcome.task = 0;
        kernel_.remove_task(connections_.unbind_task(conn));
    }
    transmit(conn, &welcome, sizeof welcome, nullptr, 0);
    connections_.close_when_sent(conn);
}

// Each operation, an unknown one included, ends its answer with one REPLY_END, and the session
// closes once that is sent.
void Server::control(Connection& conn, W operation) {
    switch (operation) {
        case CONTROL_STATUS:
            status(conn);
            break;
        case CONTROL_STOP:
            note("host kernel: stop requested");
            // Only a flag, so the reply below is still handed to the socket before the loop ends.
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
    connections_.close_when_sent(conn);
}

void Server::status(Connection& conn) {
    std::string dropped;
    if (log_.dropped() > 0) {
        dropped = ", " + std::to_string(log_.dropped()) +
                  " lines of trace and notes dropped (the log did not take them)";
    }
    std::string text = "host kernel pid " + std::to_string(getpid()) + ", socket " + paths_.socket +
                       ", trace " + (kernel_.tracing() ? "on" : "off") + dropped + "\n" +
                       kernel_.status();
    // A text of 70000 bytes goes out as chunks of 32768, 32768 and 4464, followed by REPLY_END.
    for (std::size_t at = 0; at < text.size(); at += TEXT_CHUNK) {
        std::size_t size = std::min(TEXT_CHUNK, text.size() - at);
        reply_to(conn, REPLY_TEXT, kernlib::E_OK, 0, text.data() + at, static_cast<W>(size));
    }
    reply_to(conn, REPLY_END, kernlib::E_OK);
}

void Server::reply_to(Connection& conn, W kind, ER result, W value, const char* data, W size) {
    ReplyHeader header = {kind, result, value, size};
    transmit(conn, &header, sizeof header, data, static_cast<std::size_t>(size));
}

// Sends at once when nothing is queued, else queues; a peer that lets too much queue up is
// let go.
void Server::transmit(Connection& conn, const void* head, std::size_t head_size, const void* body,
                      std::size_t body_size) {
    // Callers that send several packets in a row need not check between them: after a failure the
    // rest are dropped here.
    if (conn.doomed()) {
        return;
    }
    if (conn.out.empty()) {
        int sent = send_packet(conn.fd, head, head_size, body, body_size, MSG_DONTWAIT);
        if (sent == 0) {
            return;
        }
        if (sent != -EAGAIN) {
            connections_.doom(conn);
            return;
        }
    }
    // With 64 packets waiting, the next one dooms the connection instead of being queued, which
    // bounds the memory a peer that does not read can take.
    if (conn.out.size() >= MAX_QUEUED_PACKETS) {
        connections_.doom(conn);
        return;
    }
    // Copied, since head and body often live on the caller's stack, and joined, so that flush()
    // sends them as one packet just as a direct send would.
    std::vector<char> packet(head_size + body_size);
    std::memcpy(packet.data(), head, head_size);
    if (body_size > 0) {
        std::memcpy(packet.data() + head_size, body, body_size);
    }
    conn.out.push_back(std::move(packet));
    // Only the step from empty to one changes what epoll is asked for; later packets find EPOLLOUT
    // already on.
    if (conn.out.size() == 1) {
        watch_output(conn, true);
    }
}

void Server::flush(Connection& conn) {
    if (conn.out.empty()) {
        return;
    }
    while (!conn.out.empty()) {
        const std::vector<char>& packet = conn.out.front();
        int sent = send_packet(conn.fd, packet.data(), packet.size(), nullptr, 0, MSG_DONTWAIT);
        // The packet stays at the front and is tried again at the next EPOLLOUT; it is popped only
        // once sent, which keeps the order.
        if (sent == -EAGAIN) {
            return;
        }
        if (sent != 0) {
            connections_.doom(conn);
            return;
        }
        conn.out.pop_front();
    }
    watch_output(conn, false);
    // The last answer is out, so a connection that was only waiting for that can go now.
    if (conn.stage() == Stage::closing) {
        connections_.doom(conn);
    }
}

// EPOLLOUT is asked for exactly while packets are queued.
void Server::watch_output(Connection& conn, bool on) {
    // A modification replaces the whole event mask, so EPOLLIN is given each time; without it the
    // peer's packets and hang-up would go unnoticed.
    if (!poller_.modify(conn.fd, static_cast<std::uint32_t>(conn.fd),
                        EPOLLIN | (on ? EPOLLOUT : 0u), "connection")) {
        connections_.doom(conn);
    }
}

}  // namespace host_kernel
