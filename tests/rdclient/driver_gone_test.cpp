// The client's wait for a reply when the driver may have gone: a wait that times out
// looks up the driver's name and sends a probe behind the request; the request is given
// up only when the driver that took it has certainly gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "fake_ramdisk.h"
#include "kernlib/port_manager.h"
#include "ramdisk_client/ramdisk_client.h"

namespace {

using namespace ramdisk_client;
using fakes::FakeKernel;
using kernlib::E_OK;
namespace fn = kernlib::fn;
using rdtest::DRIVER_PORT;
using rdtest::FakeRamdisk;
using rdtest::Request;

using kernlib::E_TMOUT;

// A request that the driver took and never answered.
bool unanswered(size_t index, size_t lost) { return index != lost; }

// find_port exchanges: requests to the port manager.
int port_manager_requests(const FakeKernel& kernel) {
    int count = 0;
    for (const fakes::KernelCall& call : kernel.calls_of(fn::snd_mbf)) {
        count += call.words[0] == kernlib::PORT_MANAGER_PORT ? 1 : 0;
    }
    return count;
}

TEST(DriverGone, AWaitThatTimesOutGivesUpOnlyWhenTheDriverHasCertainlyGone) {
    struct Case {
        const char* name;
        // Called once the client is connected, to set the fake's behaviour.
        std::function<void(FakeRamdisk&)> setup;
        client_status open;
        int probes;  // probes that reached the driver
        int finds;   // find_port requests after the connection's own
    };
    const Case cases[] = {
        {"a slow driver answers after three waits",
         [](FakeRamdisk& d) { d.late = [](size_t i) { return i == 0 ? 3 : 0; }; }, CLIENT_OK, 3, 3},
        {"its name has gone",
         [](FakeRamdisk& d) {
             d.edit_reply = [&d](size_t i, const Request&, rd::device_reply&, W&) {
                 d.find_result = 1;
                 return unanswered(i, 0);
             };
         },
         CLIENT_REPLY_LOST, 0, 1},
        {"its name gives another port: a new driver",
         [](FakeRamdisk& d) {
             d.edit_reply = [&d](size_t i, const Request&, rd::device_reply&, W&) {
                 d.found_port = DRIVER_PORT + 1;
                 return unanswered(i, 0);
             };
         },
         CLIENT_REPLY_LOST, 0, 1},
        {"a new driver at the same port answers the probe first",
         [](FakeRamdisk& d) {
             d.edit_reply = [](size_t i, const Request&, rd::device_reply&, W&) {
                 return unanswered(i, 0);
             };
         },
         CLIENT_REPLY_LOST, 1, 1},
        {"its port has gone and the probe cannot be sent",
         [](FakeRamdisk& d) {
             d.edit_reply = [](size_t i, const Request&, rd::device_reply&, W&) {
                 return unanswered(i, 0);
             };
             d.send_result = [](size_t i) { return i == 1 ? kernlib::E_NOEXS : E_OK; };
         },
         CLIENT_REPLY_LOST, 0, 1},
        {"a driver that takes no probe is waited for",
         [](FakeRamdisk& d) {
             d.late = [](size_t i) { return i == 0 ? 2 : 0; };
             // Both probes wait in vain; the close after them is taken.
             d.send_result = [tries = 0](size_t i) mutable {
                 return i == 1 && tries++ < 2 ? E_TMOUT : E_OK;
             };
         },
         CLIENT_OK, 0, 2},
        {"a port manager that cannot be asked teaches nothing",
         [](FakeRamdisk& d) {
             d.late = [](size_t i) { return i == 0 ? 2 : 0; };
             d.creatable = 0;  // find_port makes no reply port, sends nothing and answers 5
         },
         CLIENT_OK, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeKernel kernel;
        FakeRamdisk disk(kernel, std::string(300, 'r'));
        connection c;
        ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
        int finds_before = port_manager_requests(kernel);
        k.setup(disk);
        W size = 0;
        client_result opened = open_disk(&c, &size);
        ASSERT_EQ(opened.status, k.open);
        EXPECT_EQ(port_manager_requests(kernel) - finds_before, k.finds);

        const std::vector<Request>& requests = disk.requests();
        ASSERT_EQ(requests.size(), static_cast<size_t>(1 + k.probes));
        for (size_t i = 1; i < requests.size(); ++i) {
            // A read of nothing behind the request, with a handle of its own.
            EXPECT_EQ(requests[i].command, rd::RD_READ);
            EXPECT_EQ(requests[i].offset, 0);
            EXPECT_EQ(requests[i].length, 0);
            EXPECT_EQ(requests[i].message_size, 28);
            EXPECT_EQ(requests[i].reply_port, c.reply_port);
            EXPECT_GT(requests[i].handle, requests[i - 1].handle);
        }
        if (k.open == CLIENT_OK) {
            EXPECT_EQ(size, 300);
            // The probes' replies, still to come, are passed over by the next exchange.
            EXPECT_EQ(close_disk(&c).status, CLIENT_OK);
            EXPECT_EQ(disk.requests().back().command, rd::RD_CLOSE);
        } else {
            EXPECT_EQ(opened.code, 0);
        }
        disconnect(&c);
        EXPECT_TRUE(disk.live_ports().empty());
    }
}

TEST(DriverGone, AKernelWithoutTimedWaitsIsWaitedOnAsLongAsItTakes) {
    for (ER refusal : {kernlib::E_RSFN, kernlib::E_NOSPT}) {
        SCOPED_TRACE(refusal);
        FakeKernel kernel;
        FakeRamdisk disk(kernel, std::string(300, 'r'));
        kernel.answer(fn::trcv_mbf, refusal);
        connection c;
        ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
        W size = 0;
        ASSERT_EQ(open_disk(&c, &size).status, CLIENT_OK);
        ASSERT_EQ(close_disk(&c).status, CLIENT_OK);
        // Asked once; both replies taken with rcv_mbf.
        EXPECT_EQ(kernel.calls_of(fn::trcv_mbf).size(), 1u);
        EXPECT_EQ(kernel.calls_of(fn::rcv_mbf).size(), 1u + 2u);  // the find's own, then two
        disconnect(&c);
    }
}

TEST(DriverGone, AProbeAnsweredAfterItsRequestIsNoReplyToTheNext) {
    FakeKernel kernel;
    FakeRamdisk disk(kernel, std::string(300, 'r'));
    connection c;
    ASSERT_EQ(connect(&c, DRIVER_NAME).status, CLIENT_OK);
    // The open's reply comes after one time-out; the probe sent then is answered behind it.
    disk.late = [](size_t i) { return i == 0 ? 1 : 0; };
    W size = 0;
    ASSERT_EQ(open_disk(&c, &size).status, CLIENT_OK);
    // Passed over are only the probes sent after the open: a second reply to the open
    // itself is not taken for the close's.
    disk.edit_reply = [](size_t i, const Request&, rd::device_reply& reply, W&) {
        if (i == 2) {
            reply.open.handle = 1;
        }
        return true;
    };
    client_result closed = close_disk(&c);
    EXPECT_EQ(closed.status, CLIENT_WRONG_HANDLE);
    EXPECT_EQ(closed.code, 1);
    EXPECT_EQ(closed.awaited, 3);
    disconnect(&c);
}

}  // namespace
