/*
 * Passes batches of futex wake-ups to a thread through a locked list and a counter. wake appends
 * the words and post bumps posted_; serve swaps the whole list out, wakes each word without
 * holding the lock, and sleeps on posted_ only after a pass that found nothing. The destructor's
 * stop is obeyed after such a pass too, so pending words are woken first.
 */
#include "waker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace host_kernel {

namespace {

void futex_private(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value,
            nullptr, nullptr, 0);
}

}  // namespace

Waker::~Waker() {
    if (thread_.joinable()) {
        stopping_.store(true);
        post();
        thread_.join();
    }
}

void Waker::wake(std::vector<Word32*>& words) {
    if (words.empty()) {
        return;
    }
    if ((words.size() == 1 && backlog() == 0) || !start()) {
        for (Word32* word : words) {
            futex_wake(word);
        }
        words.clear();
        return;
    }
    // Counted before the words are in the list, or the thread could subtract them first and take
    // the backlog below zero.
    backlog_.fetch_add(static_cast<int>(words.size()), std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(lock_);
        pending_.insert(pending_.end(), words.begin(), words.end());
    }
    words.clear();
    post();
}

// Started when first needed, in the serving process (after the daemon's fork) and with
// its signal mask, so that the thread takes none of the signals the loop reads.
bool Waker::start() {
    if (thread_.joinable()) {
        return true;
    }
    if (failed_) {
        return false;
    }
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
        failed_ = true;
        return false;
    }
    return true;
}

void Waker::post() {
    posted_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeps_.load(std::memory_order_seq_cst) != 0) {
        futex_private(posted_, FUTEX_WAKE, 1);
    }
}

void Waker::serve() {
    std::vector<Word32*> words;
    for (;;) {
        // Read before the list is taken: a post after this point changes posted_, so the thread
        // looks again instead of sleeping.
        std::uint32_t seen = posted_.load(std::memory_order_acquire);
        {
            std::lock_guard<std::mutex> hold(lock_);
            words.swap(pending_);
        }
        for (Word32* word : words) {
            futex_wake(word);
            backlog_.fetch_sub(1, std::memory_order_release);
        }
        if (!words.empty()) {
            words.clear();
            continue;
        }
        if (stopping_.load()) {
            return;
        }
        // post bumps posted_ and then reads sleeps_; here the order is the reverse. With both
        // sequentially consistent, at least one side sees the other, so no wake-up is lost.
        sleeps_.store(1, std::memory_order_seq_cst);
        if (posted_.load(std::memory_order_seq_cst) == seen) {
            futex_private(posted_, FUTEX_WAIT, seen);
        }
        sleeps_.store(0, std::memory_order_relaxed);
    }
}

}  // namespace host_kernel
