// One thread of the plugin's own that makes every call into the host kernel, whichever
// of nbdkit's threads asks. The kernel link waits for answers by spinning while that
// pays, and judges that by the thread that waits: nbdkit's request threads also write
// the replies to their sockets, which wakes the clients onto their CPUs and preempts
// them, so the link took them for a busy machine and stopped spinning for long spells.
// A thread that does nothing but the calls keeps its CPU.
//
// A call that finds none in progress or queued, the thread asleep and no call of the last
// moments in another's way, is made at once by its caller: so a request at one in flight
// goes from nbdkit's thread to the kernel and back with no wake-up of another thread.
// Other calls queue, and the thread makes them
// one after another without a gap: a gap between two NBD requests as long as a wake-up
// lets the kernel and the driver fall asleep, and the link's waits after it miss their
// spins. With the queue empty the thread spins as the link does (for the same bound)
// before it sleeps. Every wait here is on a futex of its own, never in sched_yield (as
// atomic::wait and some condition variables may): under load that hands the CPU to
// unrelated work while the answer is due.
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

    // Makes the call, in the order the callers came, never two at once, and returns once
    // it has returned: on the caller's thread when no call is in progress or queued and
    // the thread sleeps, else on the thread. Without a running thread (before a start, during and
    // after a stop) the caller makes it, one caller at a time.
    void run(const std::function<void()>& call);

  private:
    struct Queued;

    void serve();
    // Tells the thread that the queue or stopping_ has changed.
    void post();
    // Returns once posted_ differs from seen: spins for up to spin_ns_, then sleeps.
    void await_post(std::uint32_t seen);

    std::mutex lock_;  // the queue; also keeps the calls made without the thread apart
    std::deque<Queued*> queue_;
    bool open_ = false;  // calls go to the queue
    bool busy_ = false;  // a call is being made, by a caller or the thread
    std::int64_t contended_at_ = -(std::int64_t{1} << 62);  // a call last met another
    // Counts the posts; the thread ends once stopping_ is set and it has made the calls.
    std::atomic<std::uint32_t> posted_{0};
    std::atomic<std::uint32_t> thread_sleeps_{0};
    std::atomic<bool> stopping_{false};
    std::int64_t spin_ns_ = 0;
    std::thread thread_;
};

}  // namespace nbd_ramdisk
