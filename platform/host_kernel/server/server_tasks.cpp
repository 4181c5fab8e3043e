// A task's calls: its regions made at its Welcome, each call taken from its call area and
// answered in its reply area, and its link ended when it goes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "decode.h"
#include "host_kernel/transport.h"
#include "server.h"
#include "server_limits.h"

namespace host_kernel {

using namespace server_limits;

// Makes the task's regions and doorbell and sends them with its Welcome; false when they
// cannot be made or sent.
bool Server::link_task(Connection& conn) {
    std::string error;
    std::unique_ptr<TaskLink> link = TaskLink::create(serving_, error);
    if (!link) {
        link_failed(conn, error);
        return false;
    }
    // Edge-triggered: every ring is an event of its own, so the counter is never read
    // (one system call less per call; it cannot fill up in 2^64 rings).
    if (!poller_.add(link->doorbell(), DOORBELL_TAG | static_cast<std::uint32_t>(conn.fd),
                     EPOLLIN | EPOLLET, "doorbell")) {
        return false;
    }
    Welcome welcome = {PROTOCOL_MAGIC, kernlib::E_OK, conn.task(), getpid()};
    // The Welcome is the first packet on an empty socket: it fits.
    int sent = send_packet_with_fds(conn.fd, &welcome, sizeof welcome, link->passed_fds(), 3,
                                    MSG_DONTWAIT);
    link->drop_passed();
    if (sent != 0) {
        link_failed(conn, std::string("Welcome: ") + std::strerror(-sent));
        poller_.remove(link->doorbell(), "doorbell");
        return false;
    }
    if (links_refused_noted_ && Kernel::now() - last_link_failure_ >= LINK_TROUBLE_QUIET) {
        count_refused_links();
    }
    robust_.add(link->reply());
    conn.link = std::move(link);
    conn.taken = 0;  // a fresh area; the task may have posted its first call already
    return true;
}

// Out of descriptors or memory, every task that comes would add a line: the first is
// noted, the rest counted until a task gets its regions after a while without a refusal
// (at the edge of the limit, tasks that get in alternate with tasks that do not), or the
// kernel stops.
void Server::link_failed(const Connection& conn, const std::string& reason) {
    last_link_failure_ = Kernel::now();
    if (links_refused_noted_) {
        ++links_refused_;
        return;
    }
    note("host kernel: task " + std::to_string(conn.task()) + ": " + reason +
         "; the next tasks refused their regions are counted, not noted");
    links_refused_noted_ = true;
}

void Server::rang(int fd) {
    Connection* conn = connections_.find(fd);
    if (conn != nullptr && !conn->doomed() && conn->link) {
        take_posted(*conn);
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
        note("host kernel: task " + std::to_string(conn.task()) + " sent a call out of turn");
        connections_.doom(conn);
        return false;
    }
    conn.taken = posted;
    Call call;
    if (!take_call(conn.link->call(), call_copy_, call)) {
        answer(conn, kernlib::E_PAR, 0, nullptr, 0);
        return true;
    }
    conn.awaiting_reply = true;
    kernel_.call(conn.task(), call);
    return true;
}

// Writes the answer to the task's call, then its number, and wakes the task if it sleeps
// (at the end of the round, with the others answered in it: waker.h).
void Server::answer(Connection& conn, ER result, W value, const char* data, W size) {
    ReplyArea& area = conn.link->reply();
    ReplyHeader header = {REPLY_RESULT, result, value, size};
    if (size > 0) {
        std::memcpy(area.data, data, static_cast<std::size_t>(size));
    }
    std::memcpy(&area.header, &header, sizeof header);
    Word32 cpu = current_cpu();
    store_release(area.cpu, cpu);
    store_release(area.answered, conn.taken);
    store_release(area.state, area.state ^ STATE_ANSWER_TOGGLE);
    full_fence();  // pairs with the task's between setting `sleeping` and its last look
    if (load_acquire(conn.link->call().sleeping) != 0) {
        to_wake_.push_back(&area.state);
    }
    // Polling a task on this CPU would keep the CPU from it.
    if (watching_.enabled() && (cpu == NO_CPU || load_acquire(conn.link->call().cpu) != cpu)) {
        conn.answered_at = Kernel::now();
        watch(conn, conn.answered_at);
    }
}

void Server::reply(ID task, ER result, W value, const char* data, W size) {
    Connection* conn = connections_.of_task(task);
    if (conn == nullptr || conn->doomed() || !conn->link) {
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
    watching_.forget(conn.fd);
    ReplyArea& area = conn.link->reply();
    robust_.remove(area);
    store_release(area.ended, ended);
    store_release(area.state, STATE_CLOSED);
    futex_wake(&area.state);
    poller_.remove(conn.link->doorbell(), "doorbell");
    conn.link.reset();
}

void Server::close_task(ID task, bool terminated) {
    Connection* conn = connections_.of_task(task);
    connections_.unbind_task(task);  // the kernel has let it go already
    if (conn == nullptr) {
        return;
    }
    conn->awaiting_reply = false;
    release_link(*conn, terminated ? ENDED_TERMINATED : ENDED_RELEASED);
    connections_.close_when_sent(*conn);
}

void Server::count_refused_links() {
    if (links_refused_noted_) {
        note("host kernel: tasks refused their regions after the one noted: " +
             std::to_string(links_refused_));
        links_refused_noted_ = false;
        links_refused_ = 0;
    }
}

}  // namespace host_kernel
