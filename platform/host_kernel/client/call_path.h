// The task's end of its call path to the kernel (region.h): the socket (kept for
// liveness: the kernel sees this task's death on it), the two regions and the doorbell
// that came with the Welcome; the posting of one call, the doorbell, and the wait for
// its answer, spinning while that pays.
#pragma once

#include <cstdint>

#include "host_kernel/region.h"
#include "host_kernel/spin.h"

namespace host_kernel {

class CallPath {
  public:
    static constexpr int PASSED_FDS = 3;  // call area, reply area, doorbell

    CallPath() = default;
    CallPath(const CallPath&) = delete;
    CallPath& operator=(const CallPath&) = delete;

    // Takes the socket and the descriptors that came with the Welcome and maps the
    // regions; false, with all of them closed, when they are not what the kernel sends.
    // The spin's bound is spin_us.
    bool attach(int socket, const int* fds, int count, int spin_us);
    // Unmaps and closes what attach took; false when nothing was attached.
    bool detach();
    bool attached() const { return call_ != nullptr; }

    // Ends the process unless the kernel still serves this task.
    void check_served() const;
    // Where the call's bytes go before call().
    char* call_data() { return call_->data; }
    // Posts the call, rings unless the kernel polls for it, and returns its answer's
    // header once it has come; the answer's bytes are at answer_data().
    ReplyHeader call(const CallHeader& header);
    const char* answer_data() const { return reply_->data; }

  private:
    bool served(Word32 state) const;
    [[noreturn]] void ended() const;
    void ring() const;
    enum class Spin { caught, missed };
    Spin spin_for_answer(std::int64_t until) const;
    void sleep_for_answer();
    void wait_for_answer(Word32 cpu);

    int socket_ = -1;
    int doorbell_ = -1;
    CallArea* call_ = nullptr;
    const ReplyArea* reply_ = nullptr;
    Word32 kernel_tid_ = 0;  // in the state word while the kernel serves us
    Word32 sequence_ = 0;
    SpinPolicy spin_{0};
};

}  // namespace host_kernel
