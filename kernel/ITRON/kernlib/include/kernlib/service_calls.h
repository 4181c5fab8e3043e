// The kernel's service calls: one list of function numbers and argument words, shared by
// the stubs, the host kernel, the emulator, the fakes and the trace.
#pragma once

#include "kernlib/types.h"

// X(name, function number, (argument words), (properties)). The words in the order the
// stub passes them, each by its kind: a value, an address of bytes that the call reads or
// writes (and how many), an out-word. The properties: how the call waits (waits_for_ever;
// polls; waits_timed_by(k), as word k says: milliseconds, 0 polling, -1 for ever; with
// none of these it never waits), ends_task, writes_console. The product only counts the
// words; the host side, which must follow the addresses and carry out the calls, gives
// kinds and properties their meaning (platform/call_words/call_words.h).
// Adding a call is one line here and one handler in the host kernel.
// ref_tsk's packet is the host kernel's layout.
#define KERNLIB_SERVICE_CALLS(X)                                                        \
    X(cre_tsk, 1, (value, address), ())                                                 \
    X(del_tsk, 2, (value), ())                                                          \
    X(sta_tsk, 3, (value, value), ())                                                   \
    X(ext_tsk, 4, (), (ends_task))                                                      \
    X(exd_tsk, 5, (), (ends_task))                                                      \
    X(ter_tsk, 6, (value), ())                                                          \
    X(dis_dsp, 7, (), ())                                                               \
    X(ena_dsp, 8, (), ())                                                               \
    X(chg_pri, 9, (value, value), ())                                                   \
    X(rot_rdq, 10, (value), ())                                                         \
    X(rel_wai, 11, (value), ())                                                         \
    X(get_tid, 12, (out_word), ())                                                      \
    X(ref_tsk, 13, (writes(32), value), ())                                             \
    X(sus_tsk, 14, (value), ())                                                         \
    X(rsm_tsk, 15, (value), ())                                                         \
    X(frsm_tsk, 16, (value), ())                                                        \
    X(slp_tsk, 17, (), (waits_for_ever))                                                \
    X(wup_tsk, 19, (value), ())                                                         \
    X(can_wup, 20, (out_word, value), ())                                               \
    X(cre_mbf, 36, (value, reads(16)), ())                                              \
    X(del_mbf, 37, (value), ())                                                         \
    X(snd_mbf, 38, (value, value, reads_count_in(1)), (waits_for_ever))                 \
    X(psnd_mbf, 39, (value, value, reads_count_in(1)), (polls))                         \
    X(tsnd_mbf, 40, (value, value, reads_count_in(1), value), (waits_timed_by(3)))      \
    X(rcv_mbf, 41, (receives_message(1), out_word, value), (waits_for_ever))            \
    X(prcv_mbf, 42, (receives_message(1), out_word, value), (polls))                    \
    X(trcv_mbf, 43, (receives_message(1), out_word, value, value), (waits_timed_by(3))) \
    X(dbg_puts, 100, (reads_string), (writes_console))

// The number of words in a parenthesized list of them (at most MAX_CALL_WORDS).
#define KERNLIB_COUNT_WORDS(...) (0 __VA_OPT__(+KERNLIB_PICK_COUNT(__VA_ARGS__, 4, 3, 2, 1)))
#define KERNLIB_PICK_COUNT(a, b, c, d, n, ...) n

namespace kernlib {

// The most argument words that a call passes, at this gate and at the POSIX layer's: the
// host side checks both lists against it.
constexpr int MAX_CALL_WORDS = 4;
static_assert(KERNLIB_COUNT_WORDS(w, w, w, w) == MAX_CALL_WORDS, "the count reaches the limit");

namespace fn {
#define KERNLIB_DEFINE_FN(name, number, words, properties) constexpr FN name = number;
KERNLIB_SERVICE_CALLS(KERNLIB_DEFINE_FN)
#undef KERNLIB_DEFINE_FN
}  // namespace fn

// Argument words of a call, or -1 for a number that no stub uses.
constexpr int service_call_words(FN number) {
    switch (number) {
#define KERNLIB_WORDS_CASE(name, number, words, properties) \
    case number:                                            \
        return KERNLIB_COUNT_WORDS words;
        KERNLIB_SERVICE_CALLS(KERNLIB_WORDS_CASE)
#undef KERNLIB_WORDS_CASE
        default:
            return -1;
    }
}

// The name of a call for traces, or nullptr.
constexpr const char* service_call_name(FN number) {
    switch (number) {
#define KERNLIB_NAME_CASE(name, number, words, properties) \
    case number:                                           \
        return #name;
        KERNLIB_SERVICE_CALLS(KERNLIB_NAME_CASE)
#undef KERNLIB_NAME_CASE
        default:
            return nullptr;
    }
}

// The gate: enters the kernel with the function number and the address of the first
// argument word. The one routine that differs between platforms.
ER call_syscall(FN number, W* args);

inline W to_word(W w) { return w; }
inline W to_word(UW w) { return static_cast<W>(w); }
template <typename T>
inline W to_word(T* p) {
    return address_word(p);
}

// Passes the arguments as consecutive words, in order, as many as the list gives the call;
// a call without arguments still passes the address of an (empty) block.
template <FN number, typename... Args>
inline ER kernel_call(Args... args) {
    static_assert(service_call_words(number) == sizeof...(Args),
                  "a stub passes the words that the list gives its call");
    W block[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {to_word(args)...};
    return call_syscall(number, block);
}

}  // namespace kernlib
