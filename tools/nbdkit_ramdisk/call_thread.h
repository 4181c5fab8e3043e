// One thread of the plugin's own that makes every call into the host kernel, whichever
// of nbdkit's threads asks. The kernel link waits for answers by spinning while that
// pays, and judges that by the thread that waits: nbdkit's request threads also write
// the replies to their sockets, which wakes the clients onto their CPUs and preempts
// them, so the link took them for a busy machine and stopped spinning for long spells.
// A thread that does nothing but the calls keeps its CPU.
//
// The hand-over spins as the link does (for the same bound) before it sleeps: a gap
// between two NBD requests as long as a wake-up lets the kernel and the driver fall
// asleep, and the link's waits after it miss their spins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace nbd_ramdisk {

class CallThread {
  public:
    CallThread() = default;
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;
    ~CallThread() { stop(); }

    // Starts the thread (after nbdkit's fork: threads do not survive it); false when
    // it cannot.
    bool start();
    // Ends the thread once it is idle; may be called again.
    void stop();
    bool running() const { return thread_.joinable(); }

    // Makes the call on the thread and returns once it has returned; one call at a time.
    // Without a running thread the caller makes it.
    void run(const std::function<void()>& call);

  private:
    void serve();
    // Returns once counter differs from seen: spins for up to spin_ns_, then sleeps.
    void await_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen) const;

    std::mutex callers_;  // one call handed over at a time
    const std::function<void()>* call_ = nullptr;
    // Counts of calls handed over and made; the thread ends once stopping_ is set and a
    // hand-over wakes it.
    std::atomic<std::uint32_t> posted_{0};
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<bool> stopping_{false};
    std::int64_t spin_ns_ = 0;
    std::thread thread_;
};

}  // namespace nbd_ramdisk
