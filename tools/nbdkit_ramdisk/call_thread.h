// One thread of the plugin's own that makes every call into the host kernel, whichever
// of nbdkit's threads asks. The kernel link waits for answers by spinning while that
// pays, and judges that by the thread that waits: nbdkit's request threads also write
// the replies to their sockets, which wakes the clients onto their CPUs and preempts
// them, so the link took them for a busy machine and stopped spinning for long spells.
// A thread that does nothing but the calls keeps its CPU.
//
// Callers queue their calls, and the thread makes them one after another without a gap:
// a gap between two NBD requests as long as a wake-up lets the kernel and the driver fall
// asleep, and the link's waits after it miss their spins. With the queue empty the thread
// spins as the link does (for the same bound) before it sleeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
    // Ends the thread once the calls queued are made; may be called again, but not from
    // two threads at once.
    void stop();
    // Whether calls go to the thread.
    bool running();

    // Makes the call on the thread, in the order the callers came, and returns once it
    // has returned. Without a running thread (before a start, during and after a stop)
    // the caller makes it, one caller at a time.
    void run(const std::function<void()>& call);

  private:
    struct Queued;

    void serve();
    // Returns once posted_ differs from seen: spins for up to spin_ns_, then sleeps.
    void await_post(std::uint32_t seen) const;

    std::mutex lock_;  // the queue; also keeps the calls made without the thread apart
    std::deque<Queued*> queue_;
    bool open_ = false;  // calls go to the queue
    // Counts the calls queued; the thread ends once stopping_ is set and it has made them.
    std::atomic<std::uint32_t> posted_{0};
    std::atomic<bool> stopping_{false};
    std::int64_t spin_ns_ = 0;
    std::thread thread_;
};

}  // namespace nbd_ramdisk
