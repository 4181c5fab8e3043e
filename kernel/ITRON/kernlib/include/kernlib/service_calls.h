// The kernel's service calls: one list of function numbers and argument-word counts,
// shared by the stubs, the host kernel, the fakes and the trace.
#pragma once

#include "kernlib/types.h"

// X(name, function number, argument words)
#define KERNLIB_SERVICE_CALLS(X) \
    X(cre_tsk, 1, 2)             \
    X(del_tsk, 2, 1)             \
    X(sta_tsk, 3, 2)             \
    X(ext_tsk, 4, 0)             \
    X(exd_tsk, 5, 0)             \
    X(ter_tsk, 6, 1)             \
    X(dis_dsp, 7, 0)             \
    X(ena_dsp, 8, 0)             \
    X(chg_pri, 9, 2)             \
    X(rot_rdq, 10, 1)            \
    X(rel_wai, 11, 1)            \
    X(get_tid, 12, 1)            \
    X(ref_tsk, 13, 2)            \
    X(sus_tsk, 14, 1)            \
    X(rsm_tsk, 15, 1)            \
    X(frsm_tsk, 16, 1)           \
    X(slp_tsk, 17, 0)            \
    X(wup_tsk, 19, 1)            \
    X(can_wup, 20, 2)            \
    X(cre_mbf, 36, 2)            \
    X(del_mbf, 37, 1)            \
    X(snd_mbf, 38, 3)            \
    X(psnd_mbf, 39, 3)           \
    X(tsnd_mbf, 40, 4)           \
    X(rcv_mbf, 41, 3)            \
    X(prcv_mbf, 42, 3)           \
    X(trcv_mbf, 43, 4)           \
    X(dbg_puts, 100, 1)

namespace kernlib {

namespace fn {
#define KERNLIB_DEFINE_FN(name, number, words) constexpr FN name = number;
KERNLIB_SERVICE_CALLS(KERNLIB_DEFINE_FN)
#undef KERNLIB_DEFINE_FN
}  // namespace fn

// Argument words of a call, or -1 for a number that no stub uses.
constexpr int service_call_words(FN number) {
    switch (number) {
#define KERNLIB_WORDS_CASE(name, number, words) \
    case number:                                \
        return words;
        KERNLIB_SERVICE_CALLS(KERNLIB_WORDS_CASE)
#undef KERNLIB_WORDS_CASE
        default:
            return -1;
    }
}

// The name of a call for traces, or nullptr.
constexpr const char* service_call_name(FN number) {
    switch (number) {
#define KERNLIB_NAME_CASE(name, number, words) \
    case number:                               \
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

// Passes the arguments as consecutive words, in order; a call without arguments still
// passes the address of an (empty) block.
template <typename... Args>
inline ER kernel_call(FN number, Args... args) {
    W block[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {to_word(args)...};
    return call_syscall(number, block);
}

}  // namespace kernlib
