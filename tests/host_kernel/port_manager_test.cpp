// The port manager on port 11, through kernlib's own client functions and through raw
// requests that the client would never send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_kernel/protocol.h"
#include "kernlib/port_manager.h"
#include "support/task_process.h"

namespace {

using support::code;
using support::hex;
using support::KernelDir;
using support::TaskProcess;
namespace hk = host_kernel;

class PortManager : public ::testing::Test {
  protected:
    void SetUp() override { dir.start(); }
    KernelDir dir;
};

// The server's port gets id 100, and both tasks use the name to reach it. Each failing call in
// between is followed by a lookup or a further call showing that the registration is unchanged, so
// the order of the steps matters.
TEST_F(PortManager, TwoTasksMeetThroughAName) {
    TaskProcess server(dir), client(dir);
    std::string port = server.call("get_port 0 64");
    ASSERT_EQ(port, "100");
    EXPECT_EQ(server.call("regist svc.echo " + port), "0");
    EXPECT_EQ(client.call("find svc.echo"), "0 " + port);

    // The name leads to the server's port.
    server.send("rcv " + port + " 64");
    // send() only starts the receive, so the test waits until the status shows the server blocked
    // on the port. The client's message then meets a receiver that is already waiting, and
    // receive() collects the server's answer afterwards.
    dir.wait_for_task(server.id(), "waits rcv_mbf on mbf " + port);
    EXPECT_EQ(client.call("snd " + port + " 4 " + hex("ping")), "0");
    EXPECT_EQ(server.receive(), "0 4 " + hex("ping"));

    EXPECT_EQ(client.call("find svc.unknown"), std::to_string(hk::PM_NOT_FOUND) + " 0");
    // The name is refused although it already leads to this very port: what counts is the name,
    // not where it points.
    EXPECT_EQ(client.call("regist svc.echo " + port), std::to_string(hk::PM_NAME_TAKEN));
    // 300 could be a port id but no such port exists, so the code differs from that for 0, which
    // can't be an id at all.
    EXPECT_EQ(client.call("regist svc.none 300"), std::to_string(hk::PM_NO_PORT));
    EXPECT_EQ(client.call("regist svc.zero 0"), std::to_string(hk::PM_MALFORMED));
    // Only the task that registered a name withdraws it.
    EXPECT_EQ(client.call("unregist svc.echo"), std::to_string(hk::PM_NOT_OWNER));
    // The refused withdrawal must leave the name in place.
    EXPECT_EQ(client.call("find svc.echo"), "0 " + port);
    EXPECT_EQ(server.call("unregist svc.echo"), "0");
    EXPECT_EQ(client.call("find svc.echo"), std::to_string(hk::PM_NOT_FOUND) + " 0");
    EXPECT_EQ(client.call("unregist svc.echo"), std::to_string(hk::PM_NOT_FOUND));

    // A name of 43 bytes, the most the field holds.
    std::string longest(43, 'n');
    EXPECT_EQ(server.call("regist " + longest + " " + port), "0");
    EXPECT_EQ(client.call("find " + longest), "0 " + port);
    // Every exchange deleted its reply port: the next free id is the one after the server's.
    EXPECT_EQ(client.call("get_port 0 8"), "101");
}

// Nobody withdraws the name here; deleting port 100 alone has to remove it, or a lookup would hand
// out an id that leads nowhere.
TEST_F(PortManager, ANameGoesWithItsPort) {
    TaskProcess server(dir), client(dir);
    ASSERT_EQ(server.call("cre_mbf 100 0 64"), "0");
    ASSERT_EQ(server.call("regist svc.a 100"), "0");
    ASSERT_EQ(server.call("del_mbf 100"), "0");
    EXPECT_EQ(client.call("find svc.a"), std::to_string(hk::PM_NOT_FOUND) + " 0");
}

// The request is always a full structure and size cuts what is sent of it. With answered false,
// result is not looked at.
struct RawCase {
    const char* why;
    int size;  // bytes sent
    kernlib::port_request request;
    bool answered;
    kernlib::W result;
};

// Builds a well-formed request that cases then spoil. Replies go to port 120, which the test must
// create first. The name must be shorter than the field, since strncpy adds no NUL to one that
// fills it.
kernlib::port_request request(kernlib::W operation, const char* name, kernlib::ID port) {
    kernlib::port_request r = {};
    r.operation = operation;
    r.size = sizeof r;
    r.reply_port = 120;
    std::strncpy(r.name, name, sizeof r.name);
    r.port = port;
    return r;
}

// Port 120 has room for one 8-byte reply, so each case takes its answer out before the next is
// sent.
TEST_F(PortManager, MalformedRequestsAreAnsweredWithTheirCode) {
    TaskProcess task(dir);
    ASSERT_EQ(task.call("cre_mbf 100 0 64"), "0");
    ASSERT_EQ(task.call("cre_mbf 120 8 8"), "0");
    kernlib::port_request no_nul = request(kernlib::PM_FIND, "", 0);
    std::memset(no_nul.name, 'x', sizeof no_nul.name);
    kernlib::port_request wrong_size = request(kernlib::PM_FIND, "a", 0);
    // All 64 bytes are sent but the field claims 60; the case before it is the reverse, a field of
    // 64 with only 60 bytes sent.
    wrong_size.size = 60;
    const RawCase cases[] = {
        {"a good request", 64, request(kernlib::PM_REGIST, "raw", 100), true, hk::PM_OK},
        {"shorter than 64 bytes", 60, request(kernlib::PM_FIND, "raw", 0), true, hk::PM_MALFORMED},
        {"size field not 64", 64, wrong_size, true, hk::PM_MALFORMED},
        {"no such operation", 64, request(9, "raw", 0), true, hk::PM_MALFORMED},
        {"operation 0", 64, request(0, "raw", 0), true, hk::PM_MALFORMED},
        {"a name without its NUL", 64, no_nul, true, hk::PM_MALFORMED},
        {"an empty name", 64, request(kernlib::PM_FIND, "", 0), true, hk::PM_MALFORMED},
        {"a port above the range", 64, request(kernlib::PM_REGIST, "big", 5000), true,
         hk::PM_MALFORMED},
        {"too short to name a reply port", 8, request(kernlib::PM_FIND, "raw", 0), false, 0},
    };
    for (const RawCase& c : cases) {
        std::string bytes(reinterpret_cast<const char*>(&c.request),
                          static_cast<std::size_t>(c.size));
        // Sending succeeds even for a malformed request, because port 11 takes any message up to
        // its maximum size. The verdict comes only as a message on the reply port.
        EXPECT_EQ(task.call("snd 11 " + std::to_string(c.size) + " " + hex(bytes)), "0") << c.why;
        if (c.answered) {
            // The port in the reply is 0 in every answered case, the successful registration
            // included.
            kernlib::port_reply reply = {c.result, 0};
            std::string expected(reinterpret_cast<const char*>(&reply), sizeof reply);
            EXPECT_EQ(task.call("prcv 120 8"), "0 8 " + hex(expected)) << c.why;
        } else {
            // The poll finds port 120 empty, which also shows that no earlier case left a second
            // answer behind.
            EXPECT_EQ(task.call("prcv 120 8"), code(kernlib::E_TMOUT) + " -1 -") << c.why;
        }
    }
    // Larger than the port admits: refused by the buffer itself.
    EXPECT_EQ(task.call("snd 11 65 -"), code(kernlib::E_PAR));
}

TEST_F(PortManager, AReplyWaitsUntilTheReplyPortHasRoom) {
    TaskProcess task(dir);
    // A reply port that holds nothing: the answer waits for the receive.
    ASSERT_EQ(task.call("cre_mbf 120 0 8"), "0");
    kernlib::port_request find = request(kernlib::PM_FIND, "nobody", 0);
    std::string bytes(reinterpret_cast<const char*>(&find), sizeof find);
    // The send returns 0 though the answer has nowhere to go yet. The reply must be kept until the
    // receive below, which would otherwise find nothing.
    ASSERT_EQ(task.call("snd 11 64 " + hex(bytes)), "0");
    kernlib::port_reply reply = {hk::PM_NOT_FOUND, 0};
    EXPECT_EQ(task.call("rcv 120 8"),
              "0 8 " + hex(std::string(reinterpret_cast<const char*>(&reply), sizeof reply)));
}

}  // namespace
