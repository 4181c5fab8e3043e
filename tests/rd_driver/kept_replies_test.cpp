// The service loop with clients whose ports cannot take a reply at once: the replies are
// kept and delivered once a port takes them, in order per port, while the driver serves
// everyone else; past the limits, and to a port that has gone, they are dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "rd_driver/kept_replies.h"
#include "rd_driver/rd_driver.h"

namespace {

namespace fn = kernlib::fn;
using fakes::FakeKernel;
using fakes::KernelCall;
using fakes::TaskStopped;
using kernlib::E_NOEXS;
using kernlib::E_OK;
using kernlib::E_TMOUT;
using kernlib::ER;
using kernlib::ID;
using kernlib::W;

constexpr ID DRIVER_PORT = 100;
constexpr W DISK_SIZE = 4096;
constexpr W REQUEST_HEADER = 28;

W word_at(const std::string& bytes, size_t offset) {
    W w = 0;
    if (offset + sizeof w <= bytes.size()) {
        std::memcpy(&w, bytes.data() + offset, sizeof w);
    }
    return w;
}

std::string request(ID reply_port, W command, W handle, W offset = 0, W length = 0,
                    const std::string& data = {}) {
    rd::device_request r{};
    r.reply_port = reply_port;
    r.command = command;
    r.body.handle = handle;
    r.body.offset = offset;
    r.body.length = length;
    std::memcpy(r.body.data, data.data(), data.size());
    return std::string(reinterpret_cast<const char*>(&r), REQUEST_HEADER + data.size());
}

std::string read_request(ID reply_port, W handle) {
    return request(reply_port, rd::RD_READ, handle, handle % DISK_SIZE, 8);
}

// A client's port as the kernel sees it: it takes as many messages now as it has room
// for (or receivers waiting); one that has gone takes none and says so.
struct ClientPort {
    W room = 0;
    bool gone = false;
    std::vector<std::string> received;

    std::vector<W> handles() const {
        std::vector<W> found;
        for (const std::string& reply : received) {
            found.push_back(word_at(reply, 16));
        }
        return found;
    }
};

// The driver's loop on a disk of DISK_SIZE bytes, fed a script of steps: a request that
// arrives, a while in which nothing arrives, or a change of the clients made just
// before the driver's next receive. A while in which nothing arrives ends an unbounded
// receive's run: the driver would wait there for ever.
class Loop {
  public:
    Loop() : disk_(DISK_SIZE, '\0') {
        for (W i = 0; i < DISK_SIZE; ++i) {
            disk_[static_cast<size_t>(i)] = static_cast<char>(i * 7);
        }
        rd::recvport = DRIVER_PORT;
        rd::ramdisk = static_cast<W>(reinterpret_cast<uintptr_t>(disk_.data()));
        rd::rd_size = DISK_SIZE;
        rd::init_replies();
        kernel.answer_with(fn::psnd_mbf, [this](W* w) { return take(w); });
        kernel.answer_with(fn::rcv_mbf, [this](W* w) { return next(w, false); });
        kernel.answer_with(fn::trcv_mbf, [this](W* w) { return next(w, true); });
    }
    ~Loop() { rd::init_replies(); }

    void arrives(const std::string& message) { steps_.push_back({message, nullptr, false}); }
    void quiet(int times = 1) {
        for (int i = 0; i < times; ++i) {
            steps_.push_back({{}, nullptr, true});
        }
    }
    void then(std::function<void()> change) { steps_.push_back({{}, std::move(change), false}); }

    // Runs the loop until the script has run out or an unbounded receive met a quiet step.
    void run() {
        try {
            rd::main_loop();
        } catch (const TaskStopped&) {
        }
    }

    // The receives that the driver made, in order: true for a bounded one.
    const std::vector<bool>& receives() const { return bounded_; }
    size_t steps_left() const { return steps_.size(); }

    FakeKernel kernel;
    std::map<ID, ClientPort> ports;
    ER timed_receive_refusal = E_OK;  // what trcv_mbf answers instead, when not E_OK

  private:
    struct Step {
        std::string message;
        std::function<void()> change;
        bool quiet;
    };

    ER take(const W* w) {
        ClientPort& port = ports[w[0]];
        if (port.gone) {
            return E_NOEXS;
        }
        if (port.room == 0) {
            return E_TMOUT;
        }
        --port.room;
        port.received.emplace_back(reinterpret_cast<const char*>(static_cast<uintptr_t>(w[2])),
                                   static_cast<size_t>(w[1]));
        return E_OK;
    }

    ER next(W* w, bool bounded) {
        EXPECT_EQ(w[2], DRIVER_PORT);
        if (bounded) {
            EXPECT_GT(w[3], 0) << "a bounded receive waits, it does not poll";
        }
        bounded_.push_back(bounded);
        while (!steps_.empty() && steps_.front().change) {
            std::function<void()> change = std::move(steps_.front().change);
            steps_.pop_front();
            change();
        }
        if (bounded && timed_receive_refusal != E_OK) {
            return timed_receive_refusal;
        }
        if (steps_.empty()) {
            throw TaskStopped{};
        }
        Step step = steps_.front();
        if (step.quiet) {
            if (!bounded) {
                throw TaskStopped{};
            }
            steps_.pop_front();
            return E_TMOUT;
        }
        steps_.pop_front();
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(w[0])), step.message.data(),
                    step.message.size());
        *reinterpret_cast<W*>(static_cast<uintptr_t>(w[1])) = static_cast<W>(step.message.size());
        return E_OK;
    }

    std::vector<char> disk_;
    std::deque<Step> steps_;
    std::vector<bool> bounded_;
};

// Lines that the driver noted on its console.
int notes(const std::string& console) {
    int lines = 0;
    for (size_t at = console.find("rd: "); at != std::string::npos;
         at = console.find("rd: ", at + 1)) {
        ++lines;
    }
    return lines;
}

std::vector<W> handles_from(W first, W count) {
    std::vector<W> handles;
    for (W h = first; h < first + count; ++h) {
        handles.push_back(h);
    }
    return handles;
}

TEST(KeptReplies, ALateReceiverGetsItsWriteAcknowledgedInFull) {
    Loop loop;
    constexpr ID LATE = 200;
    loop.arrives(request(LATE, rd::RD_WRITE, 1, 8, 4, "late"));
    loop.quiet(5);
    loop.then([&] { loop.ports[LATE].room = 1; });
    loop.quiet();
    loop.run();
    ClientPort& late = loop.ports[LATE];
    ASSERT_EQ(late.received.size(), 1u);
    EXPECT_EQ(late.received[0].size(), static_cast<size_t>(rd::RD_REPLY_SIZE));
    EXPECT_EQ(word_at(late.received[0], 16), 1);
    EXPECT_EQ(word_at(late.received[0], 28), 4) << "done_length";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rd::ramdisk) + 8, 4), "late");
    EXPECT_EQ(rd::replies_dropped, 0);
    // Bounded receives while the reply was kept; once it is gone the plain receive again.
    const std::vector<bool> expected = {false, true, true, true, true, true, true, false};
    EXPECT_EQ(loop.receives(), expected);
    EXPECT_EQ(loop.kernel.console(), "");
}

// Clients with a read outstanding whose ports never take anything, as long as they live:
// another client is answered before the driver takes the next request, and every
// staller still gets its reply once it receives.
TEST(KeptReplies, StalledClientsHoldNoOtherClient) {
    for (W stallers : {4, 64}) {
        SCOPED_TRACE(std::to_string(stallers) + " stalled clients");
        Loop loop;
        constexpr ID SERVED = 120;
        loop.ports[SERVED].room = 17;
        for (W i = 0; i < stallers; ++i) {
            loop.arrives(read_request(300 + i, i));
        }
        loop.arrives(request(SERVED, rd::RD_OPEN, 77));
        bool answered_at_once = false;
        loop.then([&] { answered_at_once = loop.ports[SERVED].handles() == std::vector<W>{77}; });
        loop.arrives(read_request(SERVED, 78));
        loop.quiet(3);
        loop.then([&] {
            for (W i = 0; i < stallers; ++i) {
                loop.ports[300 + i].room = 1;
            }
        });
        loop.quiet();
        loop.run();
        EXPECT_TRUE(answered_at_once);
        EXPECT_EQ(loop.ports[SERVED].handles(), (std::vector<W>{77, 78}));
        for (W i = 0; i < stallers; ++i) {
            EXPECT_EQ(loop.ports[300 + i].handles(), std::vector<W>{i}) << "staller " << i;
        }
        EXPECT_EQ(rd::replies_dropped, 0);
        EXPECT_EQ(loop.steps_left(), 0u);
    }
}

// A later reply to a port never overtakes a kept one, also when the port gets room just
// as the later reply is made, and replies to other ports pass freely.
TEST(KeptReplies, RepliesToOnePortKeepTheirOrder) {
    Loop loop;
    constexpr ID SLOW = 200;
    constexpr ID OTHER = 201;
    loop.ports[OTHER].room = 10;
    loop.arrives(read_request(SLOW, 1));
    loop.arrives(read_request(SLOW, 2));
    loop.arrives(read_request(OTHER, 10));
    loop.then([&] { loop.ports[SLOW].room = 1; });
    loop.arrives(read_request(SLOW, 3));
    std::vector<W> after_one_room;
    loop.then([&] { after_one_room = loop.ports[SLOW].handles(); });
    loop.quiet(2);
    loop.then([&] { loop.ports[SLOW].room = 10; });
    loop.arrives(read_request(SLOW, 4));
    loop.quiet();
    loop.run();
    EXPECT_EQ(after_one_room, std::vector<W>{1});
    EXPECT_EQ(loop.ports[SLOW].handles(), (std::vector<W>{1, 2, 3, 4}));
    EXPECT_EQ(loop.ports[OTHER].handles(), std::vector<W>{10});
    // Each reply carries its own request's bytes, not those of the one kept beside it.
    for (const std::string& reply : loop.ports[SLOW].received) {
        W handle = word_at(reply, 16);
        SCOPED_TRACE(handle);
        EXPECT_EQ(word_at(reply, 32), 8);
        EXPECT_EQ(reply.substr(36, 8),
                  std::string(reinterpret_cast<const char*>(rd::ramdisk) + handle, 8));
    }
}

// Ports whose ids differ by 256, one waiting and one not, or both waiting and one then
// drained: each port's replies still keep their order.
TEST(KeptReplies, PortsOfLikeIdsKeepTheirOwnOrder) {
    Loop loop;
    constexpr ID FIRST = 200;
    constexpr ID SECOND = FIRST + 256;
    constexpr ID THIRD = FIRST + 512;
    loop.ports[THIRD].room = 10;
    loop.arrives(read_request(FIRST, 1));
    loop.arrives(read_request(THIRD, 30));
    loop.arrives(read_request(SECOND, 20));
    loop.then([&] { loop.ports[FIRST].room = 10; });
    loop.quiet();
    loop.then([&] { loop.ports[SECOND].room = 1; });
    loop.arrives(read_request(SECOND, 21));
    loop.then([&] { loop.ports[SECOND].room = 10; });
    loop.quiet();
    loop.run();
    EXPECT_EQ(loop.ports[FIRST].handles(), std::vector<W>{1});
    EXPECT_EQ(loop.ports[THIRD].handles(), std::vector<W>{30});
    EXPECT_EQ(loop.ports[SECOND].handles(), (std::vector<W>{20, 21}));
    EXPECT_EQ(rd::replies_kept(), 0);
}

// Past the limit of one port, and of all ports together, a reply is dropped, counted and
// noted once; the kept ones still come, and a port that has room is answered as ever.
TEST(KeptReplies, PastTheLimitsRepliesAreDroppedCountedAndNotedOnce) {
    {
        SCOPED_TRACE("one port");
        Loop loop;
        constexpr ID FLOODER = 200;
        for (W h = 0; h < rd::RD_KEPT_PER_PORT + 3; ++h) {
            loop.arrives(read_request(FLOODER, h));
        }
        W kept_at_the_limit = -1;
        loop.then([&] {
            kept_at_the_limit = rd::replies_kept();
            loop.ports[FLOODER].room = 100;
        });
        loop.quiet();
        loop.run();
        EXPECT_EQ(kept_at_the_limit, rd::RD_KEPT_PER_PORT);
        EXPECT_EQ(loop.ports[FLOODER].handles(), handles_from(0, rd::RD_KEPT_PER_PORT));
        EXPECT_EQ(rd::replies_dropped, 3);
        std::string console = loop.kernel.console();
        EXPECT_EQ(notes(console), 1) << console;
        EXPECT_NE(console.find("port 200"), std::string::npos) << console;
    }
    {
        SCOPED_TRACE("all ports");
        Loop loop;
        constexpr W FULL_PORTS = rd::RD_KEPT_MAX / rd::RD_KEPT_PER_PORT;
        static_assert(rd::RD_KEPT_MAX % rd::RD_KEPT_PER_PORT == 0);
        for (W p = 0; p < FULL_PORTS; ++p) {
            for (W h = 0; h < rd::RD_KEPT_PER_PORT; ++h) {
                loop.arrives(read_request(300 + p, h));
            }
        }
        constexpr ID ONE_TOO_MANY = 299;
        constexpr ID SERVED = 120;
        loop.ports[SERVED].room = 1;
        loop.arrives(read_request(ONE_TOO_MANY, 1));
        loop.arrives(read_request(SERVED, 2));
        W kept_in_all = -1;
        loop.then([&] {
            kept_in_all = rd::replies_kept();
            loop.ports[300].room = rd::RD_KEPT_PER_PORT;
        });
        loop.quiet();
        // The room given back takes a reply again.
        loop.arrives(read_request(ONE_TOO_MANY, 3));
        loop.then([&] { loop.ports[ONE_TOO_MANY].room = 1; });
        loop.quiet();
        loop.run();
        EXPECT_EQ(kept_in_all, rd::RD_KEPT_MAX);
        EXPECT_EQ(loop.ports[SERVED].handles(), std::vector<W>{2});
        EXPECT_EQ(loop.ports[300].handles(), handles_from(0, rd::RD_KEPT_PER_PORT));
        EXPECT_EQ(loop.ports[ONE_TOO_MANY].handles(), std::vector<W>{3});
        EXPECT_EQ(rd::replies_dropped, 1);
        EXPECT_EQ(notes(loop.kernel.console()), 1) << loop.kernel.console();
    }
}

// A port that goes while replies are kept for it: they are dropped, counted and noted
// once, their room is given back, and the driver receives without a bound again. A
// reply to a port that is gone already is dropped the same way.
TEST(KeptReplies, RepliesToAPortThatIsGoneAreDroppedAndTheirRoomGivenBack) {
    Loop loop;
    constexpr ID GOES = 200;
    constexpr ID NEVER_WAS = 201;
    loop.ports[NEVER_WAS].gone = true;
    for (W h = 1; h <= 3; ++h) {
        loop.arrives(read_request(GOES, h));
    }
    loop.quiet();
    loop.then([&] { loop.ports[GOES].gone = true; });
    loop.quiet();
    W kept_after = -1;
    loop.then([&] { kept_after = rd::replies_kept(); });
    loop.arrives(read_request(NEVER_WAS, 4));
    loop.quiet();
    loop.run();
    EXPECT_EQ(kept_after, 0);
    EXPECT_EQ(rd::replies_dropped, 4);
    std::string console = loop.kernel.console();
    EXPECT_EQ(notes(console), 1) << console;
    EXPECT_NE(console.find("port 200"), std::string::npos) << console;
    const std::vector<bool> expected = {false, true, true, true, true, false, false};
    EXPECT_EQ(loop.receives(), expected);
}

// While other clients keep the driver busy its receive never runs out; a port that has
// room again is tried all the same, and gets its kept reply.
TEST(KeptReplies, ABusyDriverStillDeliversKeptReplies) {
    Loop loop;
    constexpr ID LATE = 200;
    constexpr ID BUSY = 201;
    constexpr W STALLERS = 8;
    loop.ports[BUSY].room = 1 << 20;
    for (W i = 0; i < STALLERS; ++i) {
        loop.arrives(read_request(300 + i, 0));
    }
    loop.arrives(read_request(LATE, 1));
    loop.then([&] { loop.ports[LATE].room = 1; });
    W busy_requests = (STALLERS + 1) * rd::RD_RETRY_EVERY;
    for (W h = 0; h < busy_requests; ++h) {
        loop.arrives(read_request(BUSY, h));
    }
    loop.run();
    EXPECT_EQ(loop.ports[LATE].handles(), std::vector<W>{1});
    EXPECT_EQ(loop.ports[BUSY].received.size(), static_cast<size_t>(busy_requests));
    // Replies that wait cost the busy client no more than a try now and then.
    W tries = static_cast<W>(loop.kernel.calls_of(fn::psnd_mbf).size()) - busy_requests - 1;
    EXPECT_LE(tries, STALLERS + busy_requests / rd::RD_RETRY_EVERY + 1);
}

// A kernel that refuses the polling send, or the timed receive: the replies go with
// snd_mbf, which waits as long as it takes, kept ones first and in order.
TEST(KeptReplies, AKernelWithoutPollingSendsOrTimedReceivesGetsPlainSends) {
    for (ER refusal : {kernlib::E_RSFN, kernlib::E_NOSPT}) {
        SCOPED_TRACE(refusal);
        {
            SCOPED_TRACE("psnd_mbf refused");
            Loop loop;
            loop.kernel.answer(fn::psnd_mbf, refusal);
            loop.kernel.answer(fn::snd_mbf, E_OK);
            loop.arrives(read_request(200, 1));
            loop.arrives(read_request(200, 2));
            loop.run();
            EXPECT_EQ(loop.kernel.calls_of(fn::psnd_mbf).size(), 1u) << "asked once";
            std::vector<KernelCall> sends = loop.kernel.calls_of(fn::snd_mbf);
            ASSERT_EQ(sends.size(), 2u);
            EXPECT_EQ(word_at(sends[0].bytes, 16), 1);
            EXPECT_EQ(word_at(sends[1].bytes, 16), 2);
            EXPECT_EQ(loop.receives(), (std::vector<bool>{false, false, false}));
            EXPECT_EQ(loop.kernel.console(), "");
        }
        {
            SCOPED_TRACE("trcv_mbf refused");
            Loop loop;
            loop.kernel.answer(fn::snd_mbf, E_OK);
            loop.arrives(read_request(200, 1));
            loop.arrives(read_request(200, 2));
            loop.then([&] { loop.timed_receive_refusal = refusal; });
            loop.arrives(read_request(200, 3));
            loop.run();
            std::vector<KernelCall> sends = loop.kernel.calls_of(fn::snd_mbf);
            ASSERT_EQ(sends.size(), 3u);
            for (W i = 0; i < 3; ++i) {
                EXPECT_EQ(sends[static_cast<size_t>(i)].words[0], 200);
                EXPECT_EQ(word_at(sends[static_cast<size_t>(i)].bytes, 16), i + 1);
            }
            EXPECT_EQ(rd::replies_kept(), 0);
            EXPECT_EQ(loop.kernel.console(), "");
        }
    }
    rd::keeping_replies = true;
}

}  // namespace
