// A connection made by hand, speaking the protocol as a task: its Hello on the socket, then
// calls written into its call area as the test wants them, well-formed or not, and
// answers read from its reply area. Every wait is bounded.
#pragma once

#include <string>
#include <vector>

#include "host_kernel/protocol.h"
#include "host_kernel/region.h"
#include "host_kernel/socket_dir.h"

namespace hk_test {

class RawTask {
  public:
    explicit RawTask(const host_kernel::Paths& paths);
    // On a connected socket, which it then owns.
    explicit RawTask(int connected);
    ~RawTask();
    RawTask(const RawTask&) = delete;
    RawTask& operator=(const RawTask&) = delete;

    bool linked() const { return call_ != nullptr; }
    host_kernel::CallArea& call_area() { return *call_; }
    int socket() const { return fd_; }
    // The memfds as the Welcome brought them, kept open to try what a task may do to them.
    int call_fd() const { return call_fd_; }
    int reply_fd() const { return reply_fd_; }

    // Writes the call's header and bytes (at most MAX_MESSAGE of them) into the call area,
    // posts it and rings.
    void post(host_kernel::FN number, int word_count, std::vector<host_kernel::W> words,
              host_kernel::W length, const std::string& data);
    // Posts the next number again without writing anything (a call out of turn when the
    // last has no answer).
    void post_again();
    // The result of the answer to the last call, or "closed" when the kernel let the task
    // go, "terminated" for ter_tsk, "timeout". Before any call: only the last three.
    std::string answer();
    // The out-word of the last answer.
    host_kernel::W value() const { return reply_->header.value; }
    // Whether the kernel has let the task go.
    bool closed() const;

    host_kernel::Welcome welcome = {};

  private:
    void ring();

    int fd_ = -1;
    int doorbell_ = -1;
    int call_fd_ = -1;
    int reply_fd_ = -1;
    host_kernel::CallArea* call_ = nullptr;
    const host_kernel::ReplyArea* reply_ = nullptr;
    host_kernel::Word32 sequence_ = 0;
    host_kernel::Word32 first_ = 0;  // before the first call: nothing to answer
};

}  // namespace hk_test
