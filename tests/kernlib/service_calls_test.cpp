/*
 * Checks the thin kernel call wrappers: each must issue one call with the right number, pass its
 * arguments as words in order and return the kernel's answer unchanged. A table pairs each wrapper
 * with the number and words expected of it, and one loop runs the table against a fresh FakeKernel
 * per entry. Separate tests cover the argument pointer of calls without arguments and vcre_tsk,
 * which is no plain wrapper but searches for a free task id.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fake_kernel.h"
#include "kernlib/sys_debug.h"
#include "kernlib/sys_message.h"
#include "kernlib/sys_task.h"

namespace {

using namespace kernlib;
using fakes::FakeKernel;

// Converts a pointer to the word form in which it appears among a recorded call's arguments.
W addr(const void* p) { return static_cast<W>(reinterpret_cast<uintptr_t>(p)); }

// The fake reads what the words describe (a 16-byte packet for cre_mbf, 64 bytes of
// message for the snd_mbf case), so each object is at least that big.
W packet_a[4], packet_b[4];
char message[64] = "message";
// Shared output location for the stubs that take a size or id pointer. The tests look at its
// address, not at its value.
W size_word;
char text[] = "console";

struct StubCase {
    const char* name;
    // Written as a plain number in the table, so a wrong constant on the stub's side cannot hide
    // behind the same constant here.
    FN number;
    std::function<ER()> call;
    std::vector<W> words;
};

// Arguments within an entry differ from each other, so a stub that swapped two of them would fail
// the comparison.
std::vector<StubCase> stub_cases() {
    return {
        {"cre_tsk", 1, [] { return cre_tsk(21, &packet_a); }, {21, addr(&packet_a)}},
        {"del_tsk", 2, [] { return del_tsk(7); }, {7}},
        {"sta_tsk", 3, [] { return sta_tsk(7, 99); }, {7, 99}},
        {"ext_tsk", 4, [] { return ext_tsk(); }, {}},
        {"exd_tsk", 5, [] { return exd_tsk(); }, {}},
        {"ter_tsk", 6, [] { return ter_tsk(8); }, {8}},
        {"dis_dsp", 7, [] { return dis_dsp(); }, {}},
        {"ena_dsp", 8, [] { return ena_dsp(); }, {}},
        {"chg_pri", 9, [] { return chg_pri(3, 4); }, {3, 4}},
        {"rot_rdq", 10, [] { return rot_rdq(5); }, {5}},
        {"rel_wai", 11, [] { return rel_wai(6); }, {6}},
        {"get_tid", 12, [] { return get_tid(&size_word); }, {addr(&size_word)}},
        {"ref_tsk", 13, [] { return ref_tsk(&packet_b, 9); }, {addr(&packet_b), 9}},
        {"sus_tsk", 14, [] { return sus_tsk(10); }, {10}},
        {"rsm_tsk", 15, [] { return rsm_tsk(11); }, {11}},
        {"frsm_tsk", 16, [] { return frsm_tsk(12); }, {12}},
        {"slp_tsk", 17, [] { return slp_tsk(); }, {}},
        {"wup_tsk", 19, [] { return wup_tsk(13); }, {13}},
        {"can_wup", 20, [] { return can_wup(&size_word, 14); }, {addr(&size_word), 14}},
        {"cre_mbf", 36, [] { return cre_mbf(100, &packet_a); }, {100, addr(&packet_a)}},
        {"del_mbf", 37, [] { return del_mbf(101); }, {101}},
        {"snd_mbf", 38, [] { return snd_mbf(11, 64, message); }, {11, 64, addr(message)}},
        {"psnd_mbf", 39, [] { return psnd_mbf(12, 8, message); }, {12, 8, addr(message)}},
        {"tsnd_mbf", 40, [] { return tsnd_mbf(13, 4, message, 50); }, {13, 4, addr(message), 50}},
        {"rcv_mbf",
         41,
         [] { return rcv_mbf(message, &size_word, 102); },
         {addr(message), addr(&size_word), 102}},
        {"prcv_mbf",
         42,
         [] { return prcv_mbf(message, &size_word, 103); },
         {addr(message), addr(&size_word), 103}},
        {"trcv_mbf",
         43,
         [] { return trcv_mbf(message, &size_word, 104, -1); },
         {addr(message), addr(&size_word), 104, -1}},
        {"dbg_puts", 100, [] { return dbg_puts(text); }, {addr(text)}},
    };
}

TEST(ServiceCallStubs, PassTheirWordsInOrderAndReturnTheKernelsResult) {
    for (const StubCase& c : stub_cases()) {
        SCOPED_TRACE(c.name);
        FakeKernel kernel;
        // An answer that no stub would come up with by itself, so getting it back shows that the
        // kernel's result was passed through.
        kernel.answer(c.number, -1234);
        EXPECT_EQ(c.call(), -1234);
        ASSERT_EQ(kernel.calls().size(), 1u);
        EXPECT_EQ(kernel.calls()[0].number, c.number);
        EXPECT_EQ(kernel.calls()[0].words, c.words);
        // Ties the table to service_call_words, so the count given there for a call number must
        // agree with what the stub really takes.
        EXPECT_EQ(static_cast<int>(c.words.size()), service_call_words(c.number));
    }
}

// The word list of such a call is empty, so the table test cannot tell a null pointer from a valid
// one. Here the handler captures the raw pointer instead.
TEST(ServiceCallStubs, CallsWithoutArgumentsPassAnAddressAllTheSame) {
    FakeKernel kernel;
    W* seen = nullptr;
    kernel.answer_with(fn::slp_tsk, [&](W* words) {
        seen = words;
        return E_OK;
    });
    EXPECT_EQ(slp_tsk(), E_OK);
    // Only the pointer's value is compared. It is not dereferenced, as the words may be gone once
    // the call has returned.
    EXPECT_NE(seen, nullptr);
}

// The search runs from 21 to 128, which is 108 ids. With 107 refusals, ids 21 to 127 fail and 128
// is taken on the last attempt; with 108 the result is E_NOMEM and the caller's id keeps its -7.
TEST(VcreTsk, TakesTheFirstIdThatTheKernelAccepts) {
    struct Case {
        const char* name;
        int refusals;  // ids refused from 21 on
        ER expected;
        ID expected_id;
        size_t expected_calls;
    };
    const Case cases[] = {
        {"21 free", 0, E_OK, 21, 1},
        {"only 128 free", 107, E_OK, 128, 108},
        {"all taken", 108, E_NOMEM, -7, 108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernel kernel;
        kernel.answer_with(fn::cre_tsk, [&](W* words) {
            // Refusals come with assorted codes; only 0 means created.
            return words[0] < 21 + c.refusals ? (words[0] % 2 ? E_OBJ : 1) : E_OK;
        });
        int packet = 0;
        ID id = -7;
        EXPECT_EQ(vcre_tsk(&packet, &id), c.expected);
        EXPECT_EQ(id, c.expected_id);
        auto calls = kernel.calls_of(fn::cre_tsk);
        ASSERT_EQ(calls.size(), c.expected_calls);
        for (size_t i = 0; i < calls.size(); ++i) {
            // Ids are tried upwards without gaps or repeats, each time with the caller's own
            // packet.
            EXPECT_EQ(calls[i].words[0], static_cast<W>(21 + i));
            EXPECT_EQ(calls[i].words[1], addr(&packet));
        }
    }
}

}  // namespace
