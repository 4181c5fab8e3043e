/*
 * Drives the three port manager operations through a scripted kernel and checks the whole
 * exchange: search for a reply port, send a 64-byte request, receive the reply, delete the port.
 * Each test loads the fake with answers before calling the client, then compares the recorded call
 * numbers, words and message bytes. The table of operations lets the same checks run for
 * registering, unregistering and finding, which differ in operation code, port word and whether
 * the reply's port is handed back. The failure tests check that a port which was created is
 * deleted again, and that the caller's output keeps its old value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "guarded_bytes.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"

namespace {

using namespace kernlib;
using fakes::FakeKernel;
using fakes::KernelCall;

constexpr ID REPLY_PORT = 102;  // ids 100 and 101 are taken in these tests
// Starting value for the caller's output. No scripted reply carries -7, so finding it afterwards
// means that nothing was stored.
constexpr ID UNTOUCHED = -7;

struct Operation {
    const char* name;
    W operation;
    W port_word;  // what offset 56 carries
    bool stores;  // whether port_out receives the reply's port
    // Gives the three functions one signature. The two that have no output ignore port_out, which
    // must then still hold UNTOUCHED.
    std::function<W(const char* name, ID* port_out)> call;
};

const Operation operations[] = {
    {"regist_port", 1, 321, false, [](const char* n, ID*) { return regist_port(n, 321); }},
    {"unregist_port", 2, 0, false, [](const char* n, ID*) { return unregist_port(n); }},
    {"find_port", 3, 0, true, [](const char* n, ID* out) { return find_port(n, out); }},
};

// Lays the words out in the host's byte order, as they lie in memory. It serves for requests,
// replies and creation packets alike.
std::string words_bytes(std::vector<W> words) {
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(W));
}

// The 64 bytes that the port manager should see, built field by field.
std::string expected_request(W operation, const std::string& name, W port) {
    // The layout is three words (12 bytes), a 44-byte name field and two words (8 bytes), 64 in
    // total, which puts the port word at offset 12 + 44 = 56. Padding the name with NULs means
    // that unused name bytes must be sent as zeros.
    std::string name_field = name;
    name_field.resize(44, '\0');
    return words_bytes({operation, 64, REPLY_PORT}) + name_field + words_bytes({port, 0});
}

// Leaves junk where the next call's locals will lie, so a field that the code under
// test forgets to clear shows up as junk rather than as a lucky zero.
__attribute__((noinline)) void dirty_stack() {
    // The array is volatile so that the stores are kept although nothing reads them back. The
    // function must stay out of line as well, so that its frame is released before the tested call
    // takes over the same stack area.
    volatile unsigned char junk[8192];
    for (size_t i = 0; i < sizeof(junk); ++i) {
        junk[i] = 0xA5;
    }
}

// Scripts the id search: with first_free 102, ids 100 and 101 are refused and the third attempt
// succeeds. Passing 257 refuses the full range up to 256.
void refuse_ids_below(FakeKernel& kernel, ID first_free) {
    kernel.answer_with(fn::cre_mbf,
                       [first_free](W* words) { return words[0] < first_free ? E_OBJ : E_OK; });
}

std::vector<FN> numbers(const std::vector<KernelCall>& calls) {
    std::vector<FN> found;
    for (const KernelCall& call : calls) {
        found.push_back(call.number);
    }
    return found;
}

// Replies vary the result and the port independently, so a client that tied one to the other, or
// treated a nonzero result as a failed exchange, would be caught.
TEST(PortManagerClient, ExchangesOverATemporaryPortAndPassesTheResultOn) {
    struct Reply {
        W result;
        ID port;
    };
    // A failure result still carries its port word to find_port's caller.
    const Reply replies[] = {{0, 77}, {5, 9}, {-3, 0}, {42, -1}};
    for (const Operation& op : operations) {
        for (const Reply& r : replies) {
            SCOPED_TRACE(std::string(op.name) + " answered " + std::to_string(r.result));
            FakeKernel kernel;
            refuse_ids_below(kernel, REPLY_PORT);
            kernel.answer(fn::snd_mbf, E_OK);
            kernel.deliver(words_bytes({r.result, r.port}));
            kernel.answer(fn::del_mbf, E_OK);
            ID port = UNTOUCHED;
            // Must come directly before the tested call, because other calls in between could
            // overwrite the junk.
            dirty_stack();
            EXPECT_EQ(op.call("driver.ramdisk", &port), r.result);
            EXPECT_EQ(port, op.stores ? r.port : UNTOUCHED);

            const std::vector<KernelCall>& calls = kernel.calls();
            // The order matters as much as the set of calls: the reply port has to exist before
            // the request names it, and may be deleted only after the reply has been received.
            ASSERT_EQ(numbers(calls), (std::vector<FN>{fn::cre_mbf, fn::cre_mbf, fn::cre_mbf,
                                                       fn::snd_mbf, fn::rcv_mbf, fn::del_mbf}));
            // The reply port is made with a buffer and a maximum message of 8 bytes each, exactly
            // the size of a reply of two words.
            EXPECT_EQ(calls[2].bytes, words_bytes({0, 0, 8, 8}));
            EXPECT_EQ(calls[3].words[0], PORT_MANAGER_PORT);
            EXPECT_EQ(calls[3].words[1], 64);
            EXPECT_EQ(calls[3].bytes,
                      expected_request(op.operation, "driver.ramdisk", op.port_word));
            EXPECT_EQ(calls[4].words[2], REPLY_PORT);
            EXPECT_EQ(calls[5].words, std::vector<W>{REPLY_PORT});
        }
    }
}

// Cleanup depends on how far the exchange got. Without a port there is nothing to delete, so the
// calls end with the search; after a failed send the receive is skipped, but del_mbf still
// follows.
TEST(PortManagerClient, EveryFailureOfTheExchangeGives5AndLeavesNoPortBehind) {
    struct Failure {
        const char* name;
        std::function<void(FakeKernel&)> script;
        std::vector<FN> after_port;  // calls after the cre_mbf search
        // Attempts at cre_mbf: 157 when ids 100 to 256 are all refused, 3 when 102 is the first
        // free one.
        size_t searches;
    };
    const Failure failures[] = {
        {"no free id", [](FakeKernel& k) { refuse_ids_below(k, 257); }, {}, 157},
        {"send fails",
         [](FakeKernel& k) {
             refuse_ids_below(k, REPLY_PORT);
             k.answer(fn::snd_mbf, E_OBJ);
             k.answer(fn::del_mbf, E_OK);
         },
         {fn::snd_mbf, fn::del_mbf},
         3},
        {"send fails with a positive code",
         [](FakeKernel& k) {
             refuse_ids_below(k, REPLY_PORT);
             k.answer(fn::snd_mbf, 1);
             k.answer(fn::del_mbf, E_ID);  // never examined
         },
         {fn::snd_mbf, fn::del_mbf},
         3},
        {"receive fails",
         [](FakeKernel& k) {
             refuse_ids_below(k, REPLY_PORT);
             k.answer(fn::snd_mbf, E_OK);
             k.deliver_failure(E_DLT);
             k.answer(fn::del_mbf, E_OK);
         },
         {fn::snd_mbf, fn::rcv_mbf, fn::del_mbf},
         3},
    };
    for (const Operation& op : operations) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(std::string(op.name) + ", " + f.name);
            FakeKernel kernel;
            f.script(kernel);
            ID port = UNTOUCHED;
            EXPECT_EQ(op.call("driver.ramdisk", &port), PM_EXCHANGE_FAILED);
            EXPECT_EQ(port, UNTOUCHED);

            // Starts with the run of cre_mbf attempts and appends the case's tail, giving the
            // complete expected sequence.
            std::vector<FN> expected(f.searches, fn::cre_mbf);
            expected.insert(expected.end(), f.after_port.begin(), f.after_port.end());
            const std::vector<KernelCall>& calls = kernel.calls();
            ASSERT_EQ(numbers(calls), expected);
            // The deletion must name the temporary port, not the port manager's. The case without
            // a port has no such call to look at.
            if (!f.after_port.empty()) {
                EXPECT_EQ(calls.back().words, std::vector<W>{REPLY_PORT});
            }
        }
    }
}

// The name field holds 44 bytes including the terminating NUL, so 43 is the longest name that
// fits. A longer one is refused before a port is made, not cut short.
TEST(PortManagerClient, NamesUpTo43BytesFitAndLongerOnesAreRefusedUnsent) {
    struct Name {
        const char* name;
        size_t length;
    };
    const Name names[] = {{"empty", 0},     {"one byte", 1},  {"43 bytes", 43},
                          {"44 bytes", 44}, {"45 bytes", 45}, {"100 bytes", 100}};
    for (const Operation& op : operations) {
        for (const Name& n : names) {
            SCOPED_TRACE(std::string(op.name) + ", " + n.name);
            std::string name;
            for (size_t i = 0; i < n.length; ++i) {
                // Cycling through the alphabet makes neighbouring bytes differ, so a shifted or
                // truncated name would not compare equal.
                name += static_cast<char>('a' + i % 26);
            }
            bool fits = n.length <= 43;
            // A refused name ends its readable memory after byte 44 without a NUL: the
            // client may look at the field's worth of bytes and no further.
            GuardedBytes guarded(fits ? name + '\0' : name.substr(0, 44));
            ASSERT_NE(guarded.data(), nullptr);

            FakeKernel kernel;
            // A refused name gets no scripted answers, since the client must not reach the kernel
            // at all.
            if (fits) {
                refuse_ids_below(kernel, REPLY_PORT);
                kernel.answer(fn::snd_mbf, E_OK);
                kernel.deliver(words_bytes({0, 55}));
                kernel.answer(fn::del_mbf, E_OK);
            }
            ID port = UNTOUCHED;
            dirty_stack();
            W result = op.call(guarded.data(), &port);
            if (!fits) {
                EXPECT_EQ(result, PM_EXCHANGE_FAILED);
                EXPECT_TRUE(kernel.calls().empty());
                EXPECT_EQ(port, UNTOUCHED);
                continue;
            }
            EXPECT_EQ(result, 0);
            auto sends = kernel.calls_of(fn::snd_mbf);
            ASSERT_EQ(sends.size(), 1u);
            EXPECT_EQ(sends[0].bytes, expected_request(op.operation, name, op.port_word));
        }
    }
}

// The client has to clear its reply area before receiving. An empty reply then reads as result 0
// and port 0, and a four-byte reply gives its result, 6, with port 0.
TEST(PortManagerClient, AShortReplyLeavesZerosInWhatItDidNotCover) {
    struct Short {
        const char* name;
        std::string reply;
        W expected_result;
    };
    const Short shorts[] = {{"empty", "", 0}, {"result only", words_bytes({6}), 6}};
    for (const Short& s : shorts) {
        SCOPED_TRACE(s.name);
        FakeKernel kernel;
        refuse_ids_below(kernel, REPLY_PORT);
        kernel.answer(fn::snd_mbf, E_OK);
        kernel.deliver(s.reply);
        kernel.answer(fn::del_mbf, E_OK);
        ID port = UNTOUCHED;
        dirty_stack();
        EXPECT_EQ(find_port("driver.ramdisk", &port), s.expected_result);
        // Zero rather than UNTOUCHED: the exchange itself succeeded, so the port is stored even
        // though the reply did not carry one.
        EXPECT_EQ(port, 0);
    }
}

}  // namespace
