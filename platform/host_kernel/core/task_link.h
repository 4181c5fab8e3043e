// The kernel's side of one task's call path: the two regions (memfds made here, mapped
// here, sealed so that the task can neither grow nor shrink them and cannot write the
// reply area), and the doorbell eventfd that the task rings when the kernel does not poll.
// The memfds and the doorbell go to the task with its Welcome; nothing else can open them.
#pragma once

#include <memory>
#include <string>

#include "host_kernel/region.h"

namespace host_kernel {

class TaskLink {
  public:
    // serving: the state word while the kernel serves the task. nullptr with a reason.
    static std::unique_ptr<TaskLink> create(Word32 serving, std::string& error);
    ~TaskLink();
    TaskLink(const TaskLink&) = delete;
    TaskLink& operator=(const TaskLink&) = delete;

    // What the task gets: call area, reply area, doorbell. Passed once, then let go of.
    const int* passed_fds() const { return passed_; }
    void drop_passed();

    int doorbell() const { return doorbell_; }
    // Read-only here: the task writes it, and anything in it may change at any time.
    const CallArea& call() const { return *call_; }
    ReplyArea& reply() { return *reply_; }

  private:
    TaskLink() = default;

    CallArea* call_ = nullptr;
    ReplyArea* reply_ = nullptr;
    int doorbell_ = -1;
    int passed_[3] = {-1, -1, -1};
};

// The kernel's robust futex list (set_robust_list), whose entries are the state words of
// the reply areas: when the kernel process dies, Linux marks each word and wakes the task
// that sleeps on it. The list's nodes live in the reply areas, which no task can write.
class RobustList {
  public:
    // Registers the list for the calling thread; false when Linux refuses it.
    bool install();
    void add(ReplyArea& area);
    void remove(ReplyArea& area);

  private:
    struct Head {
        std::uintptr_t next;
        long futex_offset;
        std::uintptr_t pending;
    };
    Head head_ = {};
    bool installed_ = false;
};

}  // namespace host_kernel
