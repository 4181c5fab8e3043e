#include "call_thread.h"

#include <condition_variable>
#include <system_error>

#include "host_kernel/spin.h"

namespace nbd_ramdisk {

// A call waiting in the queue, on its caller's stack: the caller leaves only after the
// thread has let go of it (the flag is set and read under the lock).
struct CallThread::Queued {
    explicit Queued(const std::function<void()>* c) : call(c) {}

    const std::function<void()>* call;
    std::mutex lock;
    std::condition_variable made;
    bool done = false;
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
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
    thread_.join();
}

bool CallThread::running() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
}

void CallThread::run(const std::function<void()>& call) {
    Queued queued(&call);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!open_) {
            call();
            return;
        }
        queue_.push_back(&queued);
    }
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
    std::unique_lock<std::mutex> hold(queued.lock);
    queued.made.wait(hold, [&] { return queued.done; });
}

void CallThread::serve() {
    for (;;) {
        // Read before the queue is looked at: a call queued after the look counts after.
        std::uint32_t seen = posted_.load(std::memory_order_acquire);
        Queued* next = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!queue_.empty()) {
                next = queue_.front();
                queue_.pop_front();
            }
        }
        if (next != nullptr) {
            (*next->call)();
            std::lock_guard<std::mutex> hold(next->lock);
            next->done = true;
            next->made.notify_one();
            continue;
        }
        if (stopping_.load()) {
            // A call queued after the look above is still made; one that comes after
            // this is made by its caller.
            std::lock_guard<std::mutex> hold(lock_);
            if (queue_.empty()) {
                open_ = false;
                return;
            }
            continue;
        }
        await_post(seen);
    }
}

void CallThread::await_post(std::uint32_t seen) const {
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
        posted_.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace nbd_ramdisk
