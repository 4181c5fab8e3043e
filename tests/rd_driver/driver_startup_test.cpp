// The driver from its entry point into the service loop, through the fake kernel and the
// fake lowlib layer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "fake_lowlib.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "libc/start.h"
#include "rd_driver/rd_driver.h"

namespace {

namespace fn = kernlib::fn;
using fakes::FakeKernel;
using fakes::FakeLowlib;
using fakes::KernelCall;
using fakes::ProgramExited;
using fakes::TaskStopped;
using kernlib::ER;
using kernlib::ID;
using kernlib::W;

// Start of the disk in the address space. The tests expect brk to be asked for this address plus
// the disk's size, and rd::ramdisk to hold it once that has succeeded.
constexpr W DATA_AREA = 0x10000000;
constexpr W MiB = 1024 * 1024;
// Stands for a client without creating any buffer under this id: psnd_mbf is answered E_OK for
// whatever port, so the id just marks which replies to look for.
constexpr ID CLIENT_PORT = 200;

// Copies with memcpy because the offset into the message need not be aligned. A word that does not
// lie wholly inside the bytes reads as 0: in 64 bytes, offset 60 gives the last word and 61 gives
// 0. Check the length as well wherever 0 is the expected value.
W word_at(const std::string& bytes, size_t offset) {
    W w = 0;
    if (offset + sizeof w <= bytes.size()) {
        std::memcpy(&w, bytes.data() + offset, sizeof w);
    }
    return w;
}

// A result of 0 accepts the registration; RefusedRegistrationStillServes uses 3 for a refusal.
std::string pm_reply(W result) {
    kernlib::port_reply reply{result, 0};
    return std::string(reinterpret_cast<const char*>(&reply), sizeof reply);
}

// The braces zero the whole request, so fields not set here arrive as 0. The full structure is
// returned; a test that wants a short request cuts the string itself.
std::string open_request(ID reply_port, W handle) {
    rd::device_request request{};
    request.reply_port = reply_port;
    request.command = rd::RD_OPEN;
    request.body.handle = handle;
    return std::string(reinterpret_cast<const char*>(&request), sizeof request);
}

// Compared with the whole console text, so a match also shows that the driver printed nothing
// else.
std::string announcement(W kb, ID port) {
    return "ram disk driver start (size = " + std::to_string(kb) + " KB)\n  receive port is " +
           std::to_string(port) + "\n";
}

// The status counts only when exited is true; run() fills in 0 for a stopped task.
struct Outcome {
    bool exited;  // else the task was stopped in a blocking call
    int status;
};

// A kernel that keeps track of which message buffers exist, a port manager that answers
// from the deliveries, and a layer whose brk succeeds. The driver's globals start at 0.
class Driver {
  public:
    // The globals belong to the process and outlast each Driver, so they are cleared here;
    // otherwise a test expecting rd_size to stay 0 could see an earlier run's disk. The answers
    // below capture this, so a Driver has to stay where it was built.
    Driver() {
        rd::recvport = 0;
        rd::ramdisk = 0;
        rd::rd_size = 0;
        kernlib::sys_errno = 0;
        // The first word is the id asked for. A taken id gets E_OBJ, which sends the driver on to
        // another id; a granted one counts as taken until del_mbf.
        kernel.answer_with(fn::cre_mbf, [this](W* words) -> ER {
            if (refuse_all_ports || taken.count(words[0]) != 0) {
                return kernlib::E_OBJ;
            }
            taken.insert(words[0]);
            return kernlib::E_OK;
        });
        kernel.answer_with(fn::del_mbf, [this](W* words) -> ER {
            taken.erase(words[0]);
            return kernlib::E_OK;
        });
        // Tests can make the request to the port manager fail through pm_send_result, while a
        // plain send to another port still succeeds.
        kernel.answer_with(fn::snd_mbf, [this](W* words) -> ER {
            return words[0] == kernlib::PORT_MANAGER_PORT ? pm_send_result : kernlib::E_OK;
        });
        // Each reply is accepted at the first try, which is why expect_open_answered can insist on
        // exactly one send per client.
        kernel.answer(fn::psnd_mbf, kernlib::E_OK);
        // With nothing delivered the loop's first receive ends the run.
        kernel.answer_with(fn::rcv_mbf, [](W*) -> ER { throw TaskStopped{}; });
        lowlib.answer(libc::lowlib_fn::brk, 0);
    }

    // Control comes back from start() by exception: TaskStopped when a fake blocking call ends the
    // run, ProgramExited when the driver exits. The strings move into a member first, so the argv
    // pointers refer to storage that lives as long as the Driver. The closing null is not counted
    // in argc.
    Outcome run(std::vector<std::string> args) {
        arguments = std::move(args);
        std::vector<char*> argv;
        for (std::string& a : arguments) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        try {
            start(static_cast<int>(arguments.size()), argv.data());
        } catch (const TaskStopped&) {
            return {false, 0};
        } catch (const ProgramExited& e) {
            return {true, e.status};
        }
    }

    // Requests to the port manager go with snd_mbf, replies to clients with psnd_mbf.
    std::vector<KernelCall> sends_to(ID port) const {
        std::vector<KernelCall> found;
        for (const KernelCall& call : kernel.calls()) {
            bool send = call.number == fn::snd_mbf || call.number == fn::psnd_mbf;
            if (send && call.words[0] == port) {
                found.push_back(call);
            }
        }
        return found;
    }

    // A receive carries its port in the third word, unlike the sends, which have it in the first.
    // Failed receives count too, and so does the one that throws TaskStopped, so a driver that
    // waits with nothing delivered shows one receive.
    std::vector<KernelCall> receives_on(ID port) const {
        std::vector<KernelCall> found;
        for (const KernelCall& call : kernel.calls_of(fn::rcv_mbf)) {
            if (call.words[2] == port) {
                found.push_back(call);
            }
        }
        return found;
    }

    // Position of the first call of that number to that port (any port for -1).
    size_t index_of(W number, ID port = -1) const {
        const std::vector<KernelCall>& calls = kernel.calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].number == number && (port == -1 || calls[i].words[0] == port)) {
                return i;
            }
        }
        // A call that was not made gets a position past all recorded ones. An EXPECT_LT therefore
        // fails if its left call is missing, but holds if just the right one is, so the right
        // one's presence needs a check of its own.
        return calls.size();
    }

    // The count is asserted before replies[0] is touched. A failed ASSERT leaves this helper but
    // not the test that called it. In the reply, the handle lies at byte 16 and the disk size at
    // byte 20.
    void expect_open_answered(ID port, W handle, W disk_size) const {
        std::vector<KernelCall> replies = sends_to(port);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].words[1], rd::RD_REPLY_SIZE);
        EXPECT_EQ(word_at(replies[0].bytes, 16), handle);
        EXPECT_EQ(word_at(replies[0].bytes, 20), disk_size);
    }

    FakeKernel kernel;
    FakeLowlib lowlib;
    // Ids of the buffers that exist now. A test may fill it before run() to make ids unavailable,
    // and read it afterwards to see what the driver left behind.
    std::set<ID> taken;
    bool refuse_all_ports = false;
    ER pm_send_result = kernlib::E_OK;

  private:
    std::vector<std::string> arguments;
};

TEST(DriverStartup, SizeArgumentGivesTheDiskAndTheAnnouncement) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        W size;
        W kb;
    };
    // The size is the argument times 1024, so "64k" gives 64 * 1024 = 65536 bytes. A size of 0 is
    // accepted and still leads to brk and the loop. The last case ends at 0x10000000 + 0x6FFF0000
    // = 0x7FFF0000, the highest end the driver accepts.
    const Case cases[] = {
        {"no argument", {"rd_driver"}, 0x200000, 2048},
        {"1024", {"rd_driver", "1024"}, 1024 * 1024, 1024},
        {"negative keeps the default", {"rd_driver", "-5"}, 0x200000, 2048},
        {"not a number", {"rd_driver", "abc"}, 0, 0},
        {"zero", {"rd_driver", "0"}, 0, 0},
        {"a lone minus sign reads as 0", {"rd_driver", "-"}, 0, 0},
        {"digits up to the first other byte", {"rd_driver", "64k"}, 64 * 1024, 64},
        {"only the first argument counts", {"rd_driver", "8", "4096"}, 8 * 1024, 8},
        {"up to the error word's page", {"rd_driver", "1834944"}, 0x6FFF0000, 1834944},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        // Registration takes this answer, so the loop's own receive finds nothing and ends the
        // run.
        d.kernel.deliver(pm_reply(0));
        Outcome out = d.run(c.args);
        EXPECT_FALSE(out.exited);
        EXPECT_EQ(d.kernel.console(), announcement(c.kb, 100));
        std::vector<fakes::LowlibCall> brk = d.lowlib.calls_of(libc::lowlib_fn::brk);
        ASSERT_EQ(brk.size(), 1u);
        // brk is given the end address, not a length: 1024 KB from 0x10000000 asks for 0x10100000.
        EXPECT_EQ(brk[0].words, std::vector<int>{DATA_AREA + c.size});
        EXPECT_EQ(rd::ramdisk, DATA_AREA);
        EXPECT_EQ(rd::rd_size, c.size);
        // Serving: the loop waits on its port.
        EXPECT_EQ(d.receives_on(100).size(), 1u);
    }
}

TEST(DriverStartup, SizeThatTheDataAreaCannotHoldEndsTheTaskWithoutAskingBrk) {
    struct Case {
        const char* name;
        const char* kb;
    };
    // The limit has to hold without overflow. 1834945 KB would end at 0x7FFF0400, just past the
    // limit. 2097151 KB is 0x7FFFFC00 bytes, which fits a word until the start address is added,
    // and 2097152 KB is 2^31, which no longer fits by itself.
    const Case cases[] = {
        {"one kilobyte into the error word's page", "1834945"},
        {"largest byte count that fits a word", "2097151"},
        {"first byte count that does not fit a word", "2097152"},
        {"far beyond", "3000000"},
        {"largest integer", "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.kernel.deliver(pm_reply(0));
        Outcome out = d.run({"rd_driver", c.kb});
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.status, -1);
        EXPECT_EQ(d.kernel.console(), "RD: cannot allocate memory.\n");
        EXPECT_TRUE(d.lowlib.calls_of(libc::lowlib_fn::brk).empty());
        EXPECT_EQ(rd::ramdisk, 0);
        EXPECT_EQ(rd::rd_size, 0);
    }
}

TEST(DriverStartup, FailedBrkEndsTheTask) {
    Driver d;
    // Replaces the success that the constructor set up, so it must come after the Driver is built
    // and before run().
    d.lowlib.answer(libc::lowlib_fn::brk, -1, -12);
    d.kernel.deliver(pm_reply(0));
    Outcome out = d.run({"rd_driver", "1024"});
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(d.kernel.console(), "RD: cannot allocate memory.\n");
    std::vector<fakes::LowlibCall> brk = d.lowlib.calls_of(libc::lowlib_fn::brk);
    ASSERT_EQ(brk.size(), 1u);
    EXPECT_EQ(brk[0].words, std::vector<int>{DATA_AREA + MiB});
    // The size is still 0 although brk was asked, so it may be published just after brk has
    // succeeded.
    EXPECT_EQ(rd::rd_size, 0);
    EXPECT_EQ(d.kernel.calls_of(fn::rcv_mbf).size(), 1u) << "only the port manager's answer";
}

TEST(DriverStartup, TakesTheFirstFreePortAndRegistersIt) {
    Driver d;
    // Ids 100 to 102 are refused, so the receive port is the fourth creation, at index 3 below,
    // and the reply port for registering comes later as 104.
    d.taken = {100, 101, 102};
    d.kernel.deliver(pm_reply(0));
    d.run({"rd_driver"});
    EXPECT_EQ(rd::recvport, 103);
    EXPECT_EQ(d.kernel.console(), announcement(2048, 103));

    // The receive port holds no data of its own and admits a reply-sized message.
    std::vector<KernelCall> creations = d.kernel.calls_of(fn::cre_mbf);
    ASSERT_GE(creations.size(), 4u);
    EXPECT_EQ(creations[3].words[0], 103);
    kernlib::mbf_packet packet{};
    ASSERT_EQ(creations[3].bytes.size(), sizeof packet);
    std::memcpy(&packet, creations[3].bytes.data(), sizeof packet);
    EXPECT_EQ(packet.exinf, 0);
    EXPECT_EQ(packet.mbfatr, 0);
    EXPECT_EQ(packet.bufsz, 0);
    EXPECT_EQ(packet.maxmsz, 1060);

    std::vector<KernelCall> registrations = d.sends_to(kernlib::PORT_MANAGER_PORT);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].words[1], 64);
    const std::string& request = registrations[0].bytes;
    ASSERT_EQ(request.size(), 64u);
    EXPECT_EQ(word_at(request, 0), kernlib::PM_REGIST);
    EXPECT_EQ(word_at(request, 8), 104) << "the reply port, made after the receive port";
    // The name fills bytes 12 to 55: 14 characters and 30 zeros make 44. Comparing the padding too
    // catches leftover bytes in the message.
    EXPECT_EQ(request.substr(12, 44), std::string("driver.ramdisk") + std::string(30, '\0'));
    EXPECT_EQ(word_at(request, 56), 103);
    EXPECT_EQ(word_at(request, 60), 0);

    // Registration comes before the memory, and serving on the new port after both.
    EXPECT_EQ(d.receives_on(103).size(), 1u);
    EXPECT_LT(d.index_of(fn::snd_mbf, kernlib::PORT_MANAGER_PORT), d.index_of(fn::rcv_mbf, 103));
    EXPECT_EQ(d.taken, std::set<ID>({100, 101, 102, 103})) << "the reply port is given back";
}

TEST(DriverStartup, RefusedRegistrationStillServes) {
    struct Case {
        const char* name;
        ER send_result;
        bool answer_fails;
        W answer;
    };
    const Case cases[] = {
        {"the port manager refuses", kernlib::E_OK, false, 3},
        {"its answer cannot be received", kernlib::E_OK, true, 0},
        {"the request cannot be sent", kernlib::E_OBJ, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.pm_send_result = c.send_result;
        // An answer is queued just where the driver will wait for one. When the send fails it
        // skips that receive, and a queued answer would reach the service loop as if it were a
        // request.
        if (c.send_result == kernlib::E_OK) {
            if (c.answer_fails) {
                d.kernel.deliver_failure(kernlib::E_DLT);
            } else {
                d.kernel.deliver(pm_reply(c.answer));
            }
        }
        d.kernel.deliver(open_request(CLIENT_PORT, 7));
        Outcome out = d.run({"rd_driver"});
        EXPECT_FALSE(out.exited);
        EXPECT_EQ(d.kernel.console(), announcement(2048, 100));
        EXPECT_EQ(rd::rd_size, 0x200000);
        d.expect_open_answered(CLIENT_PORT, 7, 0x200000);
    }
}

TEST(DriverStartup, RefusedPortSleepsAndGoesOnWithPortZeroIfWoken) {
    {
        SCOPED_TRACE("never woken");
        Driver d;
        d.refuse_all_ports = true;
        // Throwing from the sleep models a task that is not woken: the run ends there, before
        // registration and brk.
        d.kernel.answer_with(fn::slp_tsk, [](W*) -> ER { throw TaskStopped{}; });
        Outcome out = d.run({"rd_driver"});
        EXPECT_FALSE(out.exited);
        EXPECT_EQ(d.kernel.console(), "RD: cannot make receive porrt.\n");
        // The search for a port is bounded: after 157 refusals the driver reports the failure and
        // sleeps.
        EXPECT_EQ(d.kernel.calls_of(fn::cre_mbf).size(), 157u);
        EXPECT_EQ(d.kernel.calls_of(fn::slp_tsk).size(), 1u);
        EXPECT_TRUE(d.kernel.calls_of(fn::snd_mbf).empty());
        EXPECT_TRUE(d.lowlib.calls_of(libc::lowlib_fn::brk).empty());
    }
    {
        SCOPED_TRACE("woken");
        Driver d;
        // The refusal also covers the reply port, so registration ends before anything is sent or
        // received. No port manager answer is delivered for that reason. Memory is still claimed,
        // and the loop's receive on port 0 ends the run.
        d.refuse_all_ports = true;
        d.kernel.answer(fn::slp_tsk, kernlib::E_OK);
        Outcome out = d.run({"rd_driver"});
        EXPECT_FALSE(out.exited);
        EXPECT_EQ(d.kernel.console(), "RD: cannot make receive porrt.\n" + announcement(2048, 0));
        EXPECT_EQ(rd::recvport, 0);
        EXPECT_TRUE(d.kernel.calls_of(fn::snd_mbf).empty()) << "no reply port for registering";
        EXPECT_EQ(rd::rd_size, 0x200000);
        EXPECT_EQ(d.receives_on(0).size(), 1u);
    }
}

TEST(DriverLoop, FailedReceivePrintsBothMessagesAndSleeps) {
    {
        SCOPED_TRACE("woken: receives again");
        Driver d;
        d.kernel.answer(fn::slp_tsk, kernlib::E_OK);
        d.kernel.deliver(pm_reply(0));
        // Deliveries are used up in order: the first goes to registration, this failure to the
        // loop's first receive, and the open request to the receive after the sleep.
        d.kernel.deliver_failure(kernlib::E_DLT);
        d.kernel.deliver(open_request(CLIENT_PORT, 7));
        d.run({"rd_driver"});
        EXPECT_EQ(d.kernel.console(), announcement(2048, 100) +
                                          "rd: get_req() Unknown error(error = -81)\n"
                                          "RAM DISK driver is halt.\n");
        EXPECT_EQ(d.kernel.calls_of(fn::slp_tsk).size(), 1u);
        // One receive fails, one brings the open request, and the last finds nothing and ends the
        // run.
        EXPECT_EQ(d.receives_on(100).size(), 3u);
        EXPECT_LT(d.index_of(fn::slp_tsk), d.index_of(fn::psnd_mbf, CLIENT_PORT));
        d.expect_open_answered(CLIENT_PORT, 7, 0x200000);
    }
    {
        SCOPED_TRACE("never woken");
        Driver d;
        d.kernel.answer_with(fn::slp_tsk, [](W*) -> ER { throw TaskStopped{}; });
        d.kernel.deliver(pm_reply(0));
        d.kernel.deliver_failure(kernlib::E_OBJ);
        // Queued to show that it stays unread: the driver is still asleep, so there is no second
        // receive and no reply.
        d.kernel.deliver(open_request(CLIENT_PORT, 7));
        d.run({"rd_driver"});
        EXPECT_EQ(d.kernel.console(), announcement(2048, 100) +
                                          "rd: get_req() Unknown error(error = -63)\n"
                                          "RAM DISK driver is halt.\n");
        EXPECT_EQ(d.receives_on(100).size(), 1u);
        EXPECT_TRUE(d.sends_to(CLIENT_PORT).empty());
    }
}

// The dispatcher gets the length that arrived, not the size of the buffer: a request cut
// short after an earlier full one is answered with zeros for what did not arrive, not
// from what the buffer still holds.
TEST(DriverLoop, AnswersRequestsAsTheyArrive) {
    Driver d;
    d.kernel.deliver(pm_reply(0));
    d.kernel.deliver(open_request(CLIENT_PORT, 7));
    // Eight bytes still carry the reply port and the command, so this is answered as an open, but
    // the handle is cut off. The reply must show handle 0, neither the 8 that was cut away nor the
    // 7 from the request before.
    d.kernel.deliver(open_request(CLIENT_PORT + 1, 8).substr(0, 8));
    d.kernel.deliver(open_request(CLIENT_PORT + 2, 9));
    d.run({"rd_driver", "64"});
    d.expect_open_answered(CLIENT_PORT, 7, 64 * 1024);
    d.expect_open_answered(CLIENT_PORT + 1, 0, 64 * 1024);
    d.expect_open_answered(CLIENT_PORT + 2, 9, 64 * 1024);
    EXPECT_LT(d.index_of(fn::psnd_mbf, CLIENT_PORT), d.index_of(fn::psnd_mbf, CLIENT_PORT + 1));
    EXPECT_LT(d.index_of(fn::psnd_mbf, CLIENT_PORT + 1), d.index_of(fn::psnd_mbf, CLIENT_PORT + 2));
    // Three requests and the final receive that ends the run.
    EXPECT_EQ(d.receives_on(100).size(), 4u);
}

}  // namespace
