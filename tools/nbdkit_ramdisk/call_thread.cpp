#include "call_thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "host_kernel/spin.h"

namespace nbd_ramdisk {

namespace {

void futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value,
            nullptr, nullptr, 0);
}

// Calls that met another in progress this recently go to the thread even when it sleeps:
// requests come several at a time, and the thread makes them without gaps. (An nbdkit
// thread that makes them also serves sockets, and a wake-up there holds up every call.)
constexpr std::int64_t CONTENDED_NS = 20000000;

}  // namespace

// A call waiting in the queue, on its caller's stack: the caller leaves once `done` is
// set, the last thing the thread writes to it.
struct CallThread::Queued {
    explicit Queued(const std::function<void()>* c) : call(c) {}

    const std::function<void()>* call;
    std::atomic<std::uint32_t> done{0};

    void await() {
        while (done.load(std::memory_order_acquire) == 0) {
            futex(done, FUTEX_WAIT, 0);
        }
    }
    // Always a wake: once done is set the caller may be gone, so no flag of it can be read.
    void made() {
        done.store(1, std::memory_order_release);
        futex(done, FUTEX_WAKE, 1);
    }
};

bool CallThread::start() {
    if (running()) {
        return true;
    }
    spin_ns_ = std::int64_t{host_kernel::spin_microseconds(host_kernel::TASK_SPIN_ENV)} * 1000;
    stopping_.store(false);
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    return true;
}

void CallThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_.store(true);
    post();
    thread_.join();
}

bool CallThread::running() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
}

void CallThread::run(const std::function<void()>& call) {
    Queued queued(&call);
    bool here = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!open_) {
            call();
            return;
        }
        // The thread spins for a while after its last call: then a call goes to it without
        // a wake-up, and one after another without a gap. Asleep, it would have to be
        // woken: the caller is quicker.
        std::int64_t now = host_kernel::monotonic_ns();
        bool free = !busy_ && queue_.empty();
        if (!free) {
            contended_at_ = now;
        }
        here = free && thread_sleeps_.load(std::memory_order_acquire) != 0 &&
               now - contended_at_ >= CONTENDED_NS;
        if (here) {
            busy_ = true;
        } else {
            queue_.push_back(&queued);
        }
    }
    if (!here) {
        post();
        queued.await();
        return;
    }
    call();
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        busy_ = false;
        more = !queue_.empty();
    }
    if (more) {
        post();  // the calls that came meanwhile are the thread's
    }
}

void CallThread::post() {
    posted_.fetch_add(1, std::memory_order_seq_cst);
    if (thread_sleeps_.load(std::memory_order_seq_cst) != 0) {
        futex(posted_, FUTEX_WAKE, 1);
    }
}

void CallThread::serve() {
    for (;;) {
        // Read before the queue is looked at: a call queued after the look counts after.
        std::uint32_t seen = posted_.load(std::memory_order_acquire);
        Queued* next = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!busy_ && !queue_.empty()) {
                next = queue_.front();
                queue_.pop_front();
                busy_ = true;
            }
        }
        if (next != nullptr) {
            (*next->call)();
            {
                std::lock_guard<std::mutex> hold(lock_);
                busy_ = false;
            }
            next->made();
            continue;
        }
        if (stopping_.load()) {
            // A call queued after the look above is still made; one that comes after
            // this is made by its caller.
            std::lock_guard<std::mutex> hold(lock_);
            if (queue_.empty() && !busy_) {
                open_ = false;
                return;
            }
            continue;
        }
        await_post(seen);
    }
}

void CallThread::await_post(std::uint32_t seen) {
    if (spin_ns_ > 0) {
        std::int64_t until = host_kernel::monotonic_ns() + spin_ns_;
        for (int round = 0; posted_.load(std::memory_order_acquire) == seen; ++round) {
            __builtin_ia32_pause();
            if ((round & 15) == 15 && host_kernel::monotonic_ns() >= until) {
                break;
            }
        }
    }
    while (posted_.load(std::memory_order_acquire) == seen) {
        thread_sleeps_.store(1, std::memory_order_seq_cst);
        if (posted_.load(std::memory_order_seq_cst) == seen) {
            futex(posted_, FUTEX_WAIT, seen);
        }
        thread_sleeps_.store(0, std::memory_order_relaxed);
    }
}

}  // namespace nbd_ramdisk
