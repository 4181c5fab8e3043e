// The call path between a task and the kernel: two shared regions per task, made by the
// kernel at connect (memfds, passed with the Welcome) and private to the two of them.
//
//   CallArea  the task writes, the kernel only reads: the call and its bytes, the number
//             of the call posted, and whether the task sleeps for its answer.
//   ReplyArea the kernel writes, the task maps read-only: the answer and its bytes, the
//             number of the call answered, whether the kernel polls this task's calls,
//             and the kernel's state word, on which the task sleeps (a futex).
//
// A task posts a call by writing it and then its number; unless the kernel polls, it
// rings its doorbell (an eventfd in the kernel's epoll). The kernel copies the call out
// before it looks at it, writes the answer and then its number, and wakes the task on the
// state word when the task said it sleeps. The state word holds the kernel's thread id
// while it serves (a robust futex: when the kernel dies, Linux clears the id from it and
// wakes the task) and STATE_CLOSED once the kernel has let the task go; `ended` says why.
// The kernel flips STATE_ANSWER_TOGGLE with every answer, after writing its number: after
// the answer to call k the bit is k's lowest (toggle_after), so that a task that sleeps on
// the word as its previous answer left it cannot fall asleep on an answer already given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_kernel/protocol.h"

namespace host_kernel {

using Word32 = std::uint32_t;

// The number, the header and the first bytes of each side share one cache line, so that
// the other side's first look brings it all.
struct CallArea {
    alignas(64) Word32 posted;  // the number of the latest call; written after the call
    Word32 sleeping;            // non-zero: the task sleeps (or is about to) on the state word
    CallHeader header;
    char data[MAX_MESSAGE];  // header.length bytes when 0 < length <= MAX_MESSAGE
    // The CPU the task posted its latest call from: the kernel does not poll a task that
    // shares its CPU (it would keep the CPU from it). Only that hangs on it.
    alignas(64) Word32 cpu;
};

struct ReplyArea {
    alignas(64) Word32 state;  // the kernel's thread id | STATE_WAITERS while it serves
    Word32 answered;           // the number of the call answered; written after the answer
    Word32 watching;           // non-zero: the kernel polls `posted`, no doorbell needed
    Word32 ended;              // ENDED_*, once state is no longer the kernel's
    // The kernel's entry in its robust futex list, pointing at state. Here, where the task
    // cannot write, so that no task can bend the list that Linux walks when the kernel dies.
    std::uintptr_t robust_next;
    ReplyHeader header;
    char data[MAX_MESSAGE];
    // The CPU the kernel wrote its latest answer from: a task on the same CPU does not
    // spin for its answer (it would keep the CPU from the kernel).
    alignas(64) Word32 cpu;
};

static_assert(offsetof(CallArea, sleeping) == 4);
static_assert(offsetof(CallArea, header) == 8);
static_assert(offsetof(CallArea, data) == 8 + sizeof(CallHeader));
static_assert(offsetof(ReplyArea, answered) == 4);
static_assert(offsetof(ReplyArea, robust_next) == 16);
static_assert(offsetof(ReplyArea, header) == 16 + sizeof(std::uintptr_t));
static_assert(offsetof(ReplyArea, data) == 16 + sizeof(std::uintptr_t) + sizeof(ReplyHeader));
// Messages this short (a device's read request, for one) travel whole in the first line
// of both areas, beside the number that announces them.
constexpr std::size_t FIRST_LINE_MESSAGE = 28;
static_assert(offsetof(CallArea, data) + FIRST_LINE_MESSAGE <= 64);
static_assert(offsetof(ReplyArea, data) + FIRST_LINE_MESSAGE <= 64);

constexpr Word32 STATE_CLOSED = 0;
// Linux's robust futex bits (linux/futex.h FUTEX_WAITERS, FUTEX_TID_MASK). With WAITERS set
// Linux wakes the sleeper when the kernel dies; the bit it would mark then (FUTEX_OWNER_DIED)
// serves as the answer toggle, since a dead kernel is seen by its id gone, not by that bit.
constexpr Word32 STATE_WAITERS = 0x80000000u;
constexpr Word32 STATE_ANSWER_TOGGLE = 0x40000000u;
constexpr Word32 STATE_TID_MASK = 0x3fffffffu;
// The toggle bit of the state word once call `answered` (numbered from 1) has its answer.
constexpr Word32 toggle_after(Word32 answered) {
    return (answered & 1) != 0 ? STATE_ANSWER_TOGGLE : 0;
}

enum : Word32 {
    ENDED_NOT = 0,
    ENDED_RELEASED = 1,    // the task left (ext_tsk) or broke the protocol
    ENDED_TERMINATED = 2,  // another task's ter_tsk
    ENDED_STOPPED = 3,     // the kernel stopped
};

// The size of each memfd: whole pages.
constexpr std::size_t page_round(std::size_t n) { return (n + 4095) & ~std::size_t{4095}; }
constexpr std::size_t CALL_AREA_SIZE = page_round(sizeof(CallArea));
constexpr std::size_t REPLY_AREA_SIZE = page_round(sizeof(ReplyArea));

// The CPU this thread runs on now, or NO_CPU.
constexpr Word32 NO_CPU = ~Word32{0};
Word32 current_cpu();

// Loads and stores of the words that the two processes share.
inline Word32 load_acquire(const Word32& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void store_release(Word32& w, Word32 v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }
// Between a store of one side's flag and its load of the other side's (no missed wake-up).
inline void full_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Futex operations on a word of a shared mapping (not FUTEX_PRIVATE: two processes).
// wait: returns when woken, when the word differs from expected, or on a signal.
void futex_wait(const Word32* word, Word32 expected);
void futex_wake(Word32* word);

// A descriptor that this process opened for itself, moved above the standard three (so that
// a program started with 0, 1 or 2 closed never finds it there) and close-on-exec. Returns
// the descriptor (a new one when it had to move: the old one is closed), or -errno; a
// negative fd gives -errno of the call that failed to make it.
int descriptor_above_stdio(int fd);

}  // namespace host_kernel
