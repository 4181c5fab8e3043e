#include "call_thread.h"

#include <system_error>

#include "host_kernel/spin.h"

namespace nbd_ramdisk {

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
    return true;
}

void CallThread::stop() {
    if (!running()) {
        return;
    }
    std::lock_guard<std::mutex> one_at_a_time(callers_);
    stopping_.store(true);
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
    thread_.join();
}

void CallThread::run(const std::function<void()>& call) {
    std::lock_guard<std::mutex> one_at_a_time(callers_);
    if (!running()) {
        call();
        return;
    }
    std::uint32_t made = finished_.load(std::memory_order_acquire);
    call_ = &call;
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
    await_change(finished_, made);
}

void CallThread::serve() {
    std::uint32_t seen = 0;
    for (;;) {
        await_change(posted_, seen);
        seen = posted_.load(std::memory_order_acquire);
        if (stopping_.load()) {
            return;
        }
        (*call_)();
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_one();
    }
}

void CallThread::await_change(const std::atomic<std::uint32_t>& counter,
                              std::uint32_t seen) const {
    if (spin_ns_ > 0) {
        std::int64_t until = host_kernel::monotonic_ns() + spin_ns_;
        for (int round = 0; counter.load(std::memory_order_acquire) == seen; ++round) {
            __builtin_ia32_pause();
            if ((round & 15) == 15 && host_kernel::monotonic_ns() >= until) {
                break;
            }
        }
    }
    while (counter.load(std::memory_order_acquire) == seen) {
        counter.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace nbd_ramdisk
