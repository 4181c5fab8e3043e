/*
 * Runs the port-making calls and get_req against a scripted FakeKernel and judges them by their
 * return values and by the calls the fake recorded. The search test crosses each maker with each
 * pattern of taken ids, on a fresh kernel per pair, then walks the recorded cre_mbf calls to see
 * which ids were tried and with which packet. The receive test queues its outcomes first and plays
 * them back in the same order through one kernel, so a status kept from one step would show in the
 * next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "kernlib/message_port.h"

namespace {

using namespace kernlib;
using fakes::FakeKernel;

W addr(const void* p) { return static_cast<W>(reinterpret_cast<uintptr_t>(p)); }

// Builds the four-word creation packet as raw bytes, so that a whole packet can be compared at
// once. The first two words are expected to be zero for every maker.
std::string packet_bytes(W bufsz, W maxmsz) {
    const W words[4] = {0, 0, bufsz, maxmsz};
    return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

struct SearchCase {
    const char* name;
    // With 156 taken, ids 100 to 255 are refused and 256 is the 157th attempt. With 157 taken that
    // last attempt fails too, and the maker returns 0.
    int taken;  // ids refused from 100 on
    ID expected;
    size_t expected_calls;
};

const SearchCase search_cases[] = {
    {"100 free", 0, 100, 1},
    {"100 to 104 taken", 5, 105, 6},
    {"only 256 free", 156, 256, 157},
    {"none free", 157, 0, 157},
};

struct Maker {
    const char* name;
    std::function<ID()> make;
    W bufsz;
    W maxmsz;
};

// alloc_port's maximum message size is a * b taken in 32 bits.
const Maker makers[] = {
    {"get_port(8, 8)", [] { return get_port(8, 8); }, 8, 8},
    {"get_port(0, 1060)", [] { return get_port(0, 1060); }, 0, 1060},
    {"alloc_port(4, 16)", [] { return alloc_port(4, 16); }, 4, 64},
    {"alloc_port(0x10000, 0x10001)", [] { return alloc_port(0x10000, 0x10001); }, 0x10000, 0x10000},
    {"alloc_port(-3, 5)", [] { return alloc_port(-3, 5); }, -3, -15},
};

TEST(PortSearch, TakesTheFirstIdFrom100To256ThatTheKernelAccepts) {
    for (const Maker& maker : makers) {
        for (const SearchCase& c : search_cases) {
            SCOPED_TRACE(std::string(maker.name) + ", " + c.name);
            FakeKernel kernel;
            // Refusals come with assorted codes; only 0 means made. Id 257 would be
            // accepted, so a search that went past 256 would show.
            kernel.answer_with(fn::cre_mbf, [&](W* words) {
                if (words[0] < PORT_FIRST_ID + c.taken) {
                    return words[0] % 2 ? E_OBJ : 1;
                }
                return E_OK;
            });
            EXPECT_EQ(maker.make(), c.expected);
            auto calls = kernel.calls_of(fn::cre_mbf);
            ASSERT_EQ(calls.size(), c.expected_calls);
            // Equal totals mean that the search made no kernel call besides cre_mbf.
            ASSERT_EQ(kernel.calls().size(), c.expected_calls);
            for (size_t i = 0; i < calls.size(); ++i) {
                EXPECT_EQ(calls[i].words[0], static_cast<W>(100 + i));
                EXPECT_EQ(calls[i].bytes, packet_bytes(maker.bufsz, maker.maxmsz));
                // One packet, offered every time.
                EXPECT_EQ(calls[i].words[1], calls[0].words[1]);
            }
        }
    }
}

TEST(GetReq, ReturnsTheSizeOnSuccessAndKeepsEveryStatusInSysErrno) {
    struct Step {
        const char* name;
        bool fails;
        ER failure;
        std::string message;
        W expected;
    };
    const Step steps[] = {
        {"failure", true, E_DLT, "", 0},
        {"success after a failure", false, E_OK, "hello", 5},
        {"another failure", true, E_OBJ, "", 0},
        {"empty message", false, E_OK, "", 0},
        {"positive failure code", true, 3, "", 0},
        {"1060 bytes", false, E_OK, std::string(1060, 'r'), 1060},
    };
    FakeKernel kernel;
    // Outcomes are queued in table order, and the second loop must consume them in that same
    // order.
    for (const Step& step : steps) {
        if (step.fails) {
            kernel.deliver_failure(step.failure);
        } else {
            kernel.deliver(step.message);
        }
    }
    // A value that no step expects, so a get_req that leaves sys_errno alone fails at the first
    // step.
    sys_errno = -12345;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The buffer is larger than the longest message, 1060 bytes, so that message fits whole.
        std::vector<char> buf(1100, 'x');
        W size = 99;  // a failure must not hand this back
        EXPECT_EQ(get_req(123, buf.data(), &size), step.expected);
        EXPECT_EQ(sys_errno, step.fails ? step.failure : E_OK);
        const fakes::KernelCall& call = kernel.calls().back();
        EXPECT_EQ(call.number, fn::rcv_mbf);
        EXPECT_EQ(call.words, (std::vector<W>{addr(buf.data()), addr(&size), 123}));
        if (!step.fails) {
            EXPECT_EQ(size, static_cast<W>(step.message.size()));
            EXPECT_EQ(std::string(buf.data(), step.message.size()), step.message);
        }
    }
    // One call per step: a failed receive is not retried.
    EXPECT_EQ(kernel.calls().size(), std::size(steps));
}

}  // namespace
