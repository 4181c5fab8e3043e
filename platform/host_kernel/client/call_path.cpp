#include "call_path.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "notice.h"

namespace host_kernel {

bool CallPath::attach(int socket, const int* fds, int count, int spin_us) {
    if (count != PASSED_FDS) {
        for (int k = 0; k < count; ++k) {
            close(fds[k]);
        }
        close(socket);
        return false;
    }
    void* call = mmap(nullptr, CALL_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    void* reply = mmap(nullptr, REPLY_AREA_SIZE, PROT_READ, MAP_SHARED, fds[1], 0);
    close(fds[0]);
    close(fds[1]);
    if (call == MAP_FAILED || reply == MAP_FAILED) {
        if (call != MAP_FAILED) {
            munmap(call, CALL_AREA_SIZE);
        }
        if (reply != MAP_FAILED) {
            munmap(reply, REPLY_AREA_SIZE);
        }
        close(fds[2]);
        close(socket);
        return false;
    }
    socket_ = socket;
    doorbell_ = fds[2];
    call_ = static_cast<CallArea*>(call);
    reply_ = static_cast<const ReplyArea*>(reply);
    Word32 state = load_acquire(reply_->state);
    kernel_tid_ = state & STATE_TID_MASK;
    sequence_ = load_acquire(call_->posted);
    if ((state & STATE_WAITERS) == 0 || kernel_tid_ == 0) {
        detach();
        return false;
    }
    spin_ = SpinPolicy(spin_us);
    return true;
}

bool CallPath::detach() {
    if (call_ == nullptr) {
        return false;
    }
    munmap(call_, CALL_AREA_SIZE);
    munmap(const_cast<ReplyArea*>(reply_), REPLY_AREA_SIZE);
    close(doorbell_);
    close(socket_);
    socket_ = -1;
    doorbell_ = -1;
    call_ = nullptr;
    reply_ = nullptr;
    kernel_tid_ = 0;
    sequence_ = 0;
    return true;
}

bool CallPath::served(Word32 state) const {
    return state != STATE_CLOSED && (state & STATE_TID_MASK) == kernel_tid_;
}

// The kernel has let this task go, or has gone.
void CallPath::ended() const {
    if (load_acquire(reply_->state) == STATE_CLOSED &&
        load_acquire(reply_->ended) == ENDED_TERMINATED) {
        _exit(EXIT_TERMINATED);
    }
    connection_lost();
}

void CallPath::check_served() const {
    if (!served(load_acquire(reply_->state))) {
        ended();
    }
}

void CallPath::ring() const {
    std::uint64_t one = 1;
    // A full counter means the kernel has a ring waiting already; a closed kernel side is
    // found on the state word.
    if (write(doorbell_, &one, sizeof one) < 0) {
    }
}

ReplyHeader CallPath::call(const CallHeader& header) {
    std::memcpy(&call_->header, &header, sizeof header);
    // Post, then ring unless the kernel polls for it (the fence pairs with the kernel's
    // between clearing `watching` and looking at `posted` a last time).
    Word32 cpu = current_cpu();
    store_release(call_->cpu, cpu);
    store_release(call_->posted, ++sequence_);
    full_fence();
    if (load_acquire(reply_->watching) == 0) {
        ring();
    }
    wait_for_answer(cpu);
    ReplyHeader reply = {};
    std::memcpy(&reply, &reply_->header, sizeof reply);
    return reply;
}

// Spins until the answer comes or the time is up.
CallPath::Spin CallPath::spin_for_answer(std::int64_t until) const {
    for (int round = 0;; ++round) {
        if (load_acquire(reply_->answered) == sequence_) {
            return Spin::caught;
        }
        if (!served(load_acquire(reply_->state))) {
            ended();
        }
        __builtin_ia32_pause();
        if ((round & 15) == 15 && monotonic_ns() >= until) {
            return Spin::missed;
        }
    }
}

// Sleeps on the state word until the answer has come, or the kernel's state says it has
// let us go or died.
void CallPath::sleep_for_answer() {
    while (load_acquire(reply_->answered) != sequence_) {
        store_release(call_->sleeping, 1);
        full_fence();
        Word32 state = load_acquire(reply_->state);
        if (!served(state)) {
            ended();
        }
        // Sleep on the word as the previous answer left it, not as it was read: the kernel
        // flips the toggle after it writes an answer's number, so a flip that lands late
        // (this task already saw the number and posted again) would otherwise be taken for
        // the state before this answer, and this answer's flip would bring the word back
        // to the value slept on. Read before the previous flip, the wait returns at once.
        Word32 expected = (state & ~STATE_ANSWER_TOGGLE) | toggle_after(sequence_ - 1);
        if (load_acquire(reply_->answered) != sequence_) {
            futex_wait(&reply_->state, expected);
        }
        store_release(call_->sleeping, 0);
    }
}

// Spins while that pays, else sleeps.
void CallPath::wait_for_answer(Word32 cpu) {
    // On the kernel's CPU a spin would only keep the CPU from it.
    bool spins = spin_.enabled() && (cpu == NO_CPU || load_acquire(reply_->cpu) != cpu);
    std::int64_t begun = spins ? monotonic_ns() : 0;
    std::int64_t budget = spins ? spin_.budget(begun) : 0;
    Spin spun = budget > 0 ? spin_for_answer(begun + budget) : Spin::missed;
    if (spun != Spin::caught) {
        sleep_for_answer();
    }
    if (spins) {
        std::int64_t now = monotonic_ns();
        spin_.record(now, now - begun, spun == Spin::caught);
    }
}

}  // namespace host_kernel
