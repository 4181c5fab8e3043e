// Who gets in, tested without a thread or a kernel: the acceptor over a scripted accept
// (out of descriptors, the reserve lets one more in, the listening socket is watched
// again only when accepting is likely to work) and the slots' limits over a connection
// table (the oldest silent one goes first; silent and lingering ones go at their time
// limits, tasks never).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "acceptor.h"
#include "admission.h"
#include "connection_table.h"
#include "server_limits.h"

namespace {

namespace hk = host_kernel;
namespace limits = hk::server_limits;
using hk::Role;

struct Outcome {
    int fd;     // >= 0: accepted
    int error;  // else errno
};

// An accept that plays a script and fails on anything beyond it.
struct Script {
    std::deque<Outcome> outcomes;
    hk::Acceptor::Accept accept() {
        return [this](int) {
            if (outcomes.empty()) {
                ADD_FAILURE() << "accept beyond the script";
                errno = EAGAIN;
                return -1;
            }
            Outcome next = outcomes.front();
            outcomes.pop_front();
            errno = next.error;
            return next.fd;
        };
    }
};

struct Admitted {
    std::vector<std::pair<int, bool>> fds;  // with through_reserve
    hk::Acceptor::Admit admit() {
        return [this](int fd, bool through_reserve) { fds.emplace_back(fd, through_reserve); };
    }
};

// A listening socket stand-in that is always readable: epoll reports it exactly while
// it is watched.
class AcceptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listen_fd = eventfd(1, EFD_CLOEXEC);
        ASSERT_GE(listen_fd, 0);
        ASSERT_TRUE(poller.ready());
        ASSERT_TRUE(acceptor.listen(listen_fd));
    }
    bool watched() {
        epoll_event event = {};
        return poller.wait(&event, 1, 0) == 1;
    }

    std::vector<std::string> notes;
    hk::Poller poller{[this](const std::string& line) { notes.push_back(line); }};
    Script script;
    hk::Acceptor acceptor{poller, [this](const std::string& line) { notes.push_back(line); },
                          script.accept()};
    int listen_fd = -1;
};

TEST_F(AcceptorTest, TakesEveryWaitingConnectionAndTriesAgainAfterAnInterruption) {
    acceptor.keep_reserve();
    script.outcomes = {{10, 0}, {-1, EINTR}, {11, 0}, {-1, ECONNABORTED}, {12, 0}, {-1, EAGAIN}};
    Admitted admitted;
    acceptor.accept_all(0, admitted.admit());
    EXPECT_EQ(admitted.fds,
              (std::vector<std::pair<int, bool>>{{10, false}, {11, false}, {12, false}}));
    EXPECT_TRUE(acceptor.accepting());
    EXPECT_TRUE(acceptor.reserved());
    EXPECT_TRUE(watched());
    EXPECT_TRUE(notes.empty());

    // Another failure is noted and ends the round, but accepting goes on.
    script.outcomes = {{-1, EPROTO}};
    acceptor.accept_all(0, admitted.admit());
    EXPECT_TRUE(acceptor.accepting());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("accept: "), std::string::npos) << notes[0];
}

TEST_F(AcceptorTest, OutOfDescriptorsTheReserveLetsOneInAndAcceptingWaitsForAFreeOne) {
    const std::int64_t now = 5 * limits::ACCEPT_RETRY;
    acceptor.keep_reserve();
    // The first try fails, the reserve given up lets one in, the next finds none to give.
    script.outcomes = {{-1, EMFILE}, {20, 0}, {-1, EMFILE}};
    Admitted admitted;
    acceptor.accept_all(now, admitted.admit());
    EXPECT_EQ(admitted.fds, (std::vector<std::pair<int, bool>>{{20, true}}));
    EXPECT_FALSE(acceptor.reserved());
    EXPECT_FALSE(acceptor.accepting());
    EXPECT_FALSE(watched());
    EXPECT_EQ(acceptor.retry_at(), now + limits::ACCEPT_RETRY);
    ASSERT_EQ(notes.size(), 1u);

    // Not yet due: nothing is tried.
    acceptor.retry(now + limits::ACCEPT_RETRY - 1, admitted.admit());
    EXPECT_FALSE(acceptor.accepting());

    // Due, and still out: the reserve cannot be given up twice; noted once only.
    script.outcomes = {{-1, ENFILE}};
    acceptor.retry(now + limits::ACCEPT_RETRY, admitted.admit());
    EXPECT_FALSE(acceptor.accepting());
    EXPECT_FALSE(watched());
    EXPECT_EQ(acceptor.retry_at(), now + 2 * limits::ACCEPT_RETRY);
    EXPECT_EQ(notes.size(), 1u);

    // A descriptor is freed: the reserve first, and accepting is due at once.
    acceptor.descriptor_freed();
    EXPECT_TRUE(acceptor.reserved());
    script.outcomes = {{21, 0}, {-1, EAGAIN}};
    acceptor.retry(now + limits::ACCEPT_RETRY + 1, admitted.admit());
    EXPECT_TRUE(acceptor.accepting());
    EXPECT_TRUE(watched());
    EXPECT_EQ(acceptor.retry_at(), -1);
    EXPECT_EQ(admitted.fds.back(), (std::pair<int, bool>{21, false}));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[1].find("accepting new connections again"), std::string::npos) << notes[1];
}

TEST_F(AcceptorTest, AReplacedSocketIsDrainedFirstAndTheNewOneWatchedInItsPlace) {
    int fresh = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(fresh, 0);
    script.outcomes = {{30, 0}, {-1, EAGAIN}};
    Admitted admitted;
    acceptor.replace(fresh, 0, admitted.admit());
    EXPECT_EQ(admitted.fds, (std::vector<std::pair<int, bool>>{{30, false}}));
    EXPECT_EQ(acceptor.fd(), fresh);
    EXPECT_TRUE(acceptor.accepting());
    epoll_event event = {};
    ASSERT_EQ(poller.wait(&event, 1, 0), 1);
    EXPECT_EQ(static_cast<int>(event.data.u64), fresh);
    EXPECT_EQ(fcntl(listen_fd, F_GETFD), -1);  // the old one is closed
}

hk::Connection& connection(hk::ConnectionTable& table, int fd, std::int64_t since, Role role) {
    hk::Connection& conn = table.add(fd, 100 + fd, kernlib::E_OK, false, since);
    if (role != Role::unidentified) {
        table.set_role(conn, role);
    }
    return conn;
}

TEST(Admission, BeyondTheSilentSlotsTheOldestSilentOneGoes) {
    std::vector<std::string> notes;
    hk::Admission admission([&notes](const std::string& line) { notes.push_back(line); });
    hk::ConnectionTable table;
    // Older than every silent one, yet not silent: never the one to go.
    connection(table, 3, 0, Role::task);
    connection(table, 4, 0, Role::control);
    for (int i = 0; i < limits::MAX_UNIDENTIFIED; ++i) {
        admission.make_room(table);
        // Descending ages out of descriptor order: the oldest is found by its time.
        connection(table, 10 + i, 1000 - i, Role::unidentified);
    }
    EXPECT_TRUE(notes.empty());
    for (int round = 0; round < 2; ++round) {
        admission.make_room(table);
        const int oldest = 10 + limits::MAX_UNIDENTIFIED - 1 - round;
        EXPECT_TRUE(table.find(oldest)->doomed()) << round;
        EXPECT_EQ(table.count(Role::unidentified), limits::MAX_UNIDENTIFIED - 1);
        connection(table, 100 + round, 2000, Role::unidentified);
    }
    EXPECT_FALSE(table.find(3)->doomed());
    EXPECT_FALSE(table.find(4)->doomed());
    EXPECT_EQ(notes.size(), 1u);  // once
}

TEST(Admission, SilentConnectionsOnTheTaskSocketNeverPushOutThoseOnTheControlSocket) {
    hk::Admission admission([](const std::string&) {});
    hk::ConnectionTable table;
    // The oldest of all, on the control socket.
    table.add(3, 100, kernlib::E_OK, false, 0, true);
    for (int i = 0; i < 3 * limits::MAX_UNIDENTIFIED; ++i) {
        admission.make_room(table, false);
        connection(table, 10 + i, 1 + i, Role::unidentified);
    }
    EXPECT_FALSE(table.find(3)->doomed());
    EXPECT_EQ(table.count(Role::unidentified), limits::MAX_UNIDENTIFIED + 1);
    // One more on the control socket finds room among its own.
    admission.make_room(table, true);
    EXPECT_FALSE(table.find(3)->doomed());
    EXPECT_EQ(table.count(Role::unidentified), limits::MAX_UNIDENTIFIED + 1);
}

TEST(Admission, SilentAndLingeringConnectionsGoAtTheirTimeLimitsAndTasksStay) {
    std::vector<std::string> notes;
    hk::Admission admission([&notes](const std::string& line) { notes.push_back(line); });
    hk::ConnectionTable table;
    const std::int64_t start = 1000;
    EXPECT_EQ(admission.sweep_at(table, start), -1);  // nothing has a time limit
    connection(table, 3, start, Role::task);
    connection(table, 4, start, Role::unidentified);
    connection(table, 5, start, Role::control);
    const std::int64_t first = admission.sweep_at(table, start);
    EXPECT_GT(first, start);
    EXPECT_LE(first, start + limits::SWEEP_INTERVAL);

    struct Look {
        std::int64_t at;
        bool silent_gone;
        bool control_gone;
    };
    // A look is due SWEEP_INTERVAL after the one before: past its limit, a connection
    // goes at the next look, not in between.
    const std::int64_t sweep = limits::SWEEP_INTERVAL;
    const std::int64_t control_look = start + limits::CONTROL_TIME_LIMIT - 1;
    const Look looks[] = {
        {start + limits::HELLO_TIME_LIMIT - 1, false, false},
        {start + limits::HELLO_TIME_LIMIT - 1 + sweep, true, false},
        {control_look, true, false},
        {control_look + sweep - 1, true, false},
        {control_look + sweep, true, true},
    };
    for (const Look& look : looks) {
        admission.sweep_if_due(table, look.at);
        EXPECT_EQ(table.find(4)->doomed(), look.silent_gone) << look.at;
        EXPECT_EQ(table.find(5)->doomed(), look.control_gone) << look.at;
        EXPECT_FALSE(table.find(3)->doomed()) << look.at;
        EXPECT_EQ(admission.sweep_at(table, look.at) > look.at, !look.control_gone) << look.at;
    }
    EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
