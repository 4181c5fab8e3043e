/*
 * Builds and tears down the shared memory and doorbell of one task, and keeps the list that lets
 * Linux mark the state words if the kernel process dies. TaskLink::create() makes the two areas
 * and the eventfd, and the descriptors are let go of with drop_passed() while the mappings stay.
 * RobustList threads its links through the reply areas themselves, so install() must succeed
 * before add() has an effect, and an area must be removed from the list before its link is
 * unmapped.
 */
#include "task_link.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host_kernel {

namespace {

// A memfd of size bytes, mapped writable here, then sealed: its size is fixed for good,
// and with read_only_for_others no new writable mapping of it can be made.
int make_area(const char* name, std::size_t size, bool read_only_for_others, void** mapped) {
    int fd = descriptor_above_stdio(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0) {
        return fd;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // errno is saved first because close() may overwrite it. Failures leave this function as
        // negative errno values, which create() turns into text.
        int err = errno;
        close(fd);
        return -err;
    }
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        int err = errno;
        close(fd);
        return -err;
    }
    // Sealing comes last for a reason: the size must be set before it is fixed, and
    // F_SEAL_FUTURE_WRITE spares only writable mappings that exist already, such as the one made
    // above. F_SEAL_SEAL stops later changes to the seals.
    int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (read_only_for_others) {
        seals |= F_SEAL_FUTURE_WRITE;
    }
    if (fcntl(fd, F_ADD_SEALS, seals) != 0) {
        int err = errno;
        munmap(at, size);
        close(fd);
        return -err;
    }
    *mapped = at;
    return fd;
}

}  // namespace

std::unique_ptr<TaskLink> TaskLink::create(Word32 serving, std::string& error) {
    std::unique_ptr<TaskLink> link(new TaskLink());
    void* call = nullptr;
    void* reply = nullptr;
    int call_fd = make_area("itron-call", CALL_AREA_SIZE, false, &call);
    if (call_fd < 0) {
        error = std::string("call area: ") + std::strerror(-call_fd);
        return nullptr;
    }
    // Each resource is handed to link as soon as it exists, so an early return frees what was made
    // so far through the destructor.
    link->call_ = static_cast<CallArea*>(call);
    link->passed_[0] = call_fd;
    int reply_fd = make_area("itron-reply", REPLY_AREA_SIZE, true, &reply);
    if (reply_fd < 0) {
        error = std::string("reply area: ") + std::strerror(-reply_fd);
        return nullptr;
    }
    link->reply_ = static_cast<ReplyArea*>(reply);
    link->passed_[1] = reply_fd;
    link->doorbell_ = descriptor_above_stdio(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (link->doorbell_ < 0) {
        error = std::string("doorbell: ") + std::strerror(-link->doorbell_);
        return nullptr;
    }
    link->passed_[2] = link->doorbell_;
    store_release(link->reply_->state, serving);
    return link;
}

void TaskLink::drop_passed() {
    // Only the two memfds are closed; their mappings stay valid without them. Entry 2 is the same
    // descriptor as doorbell_, which the destructor closes once. The -1 marks make a second call
    // harmless.
    for (int i = 0; i < 2; ++i) {
        if (passed_[i] >= 0) {
            close(passed_[i]);
            passed_[i] = -1;
        }
    }
    passed_[2] = -1;  // the doorbell stays ours
}

TaskLink::~TaskLink() {
    drop_passed();
    if (call_ != nullptr) {
        munmap(call_, CALL_AREA_SIZE);
    }
    if (reply_ != nullptr) {
        munmap(reply_, REPLY_AREA_SIZE);
    }
    if (doorbell_ >= 0) {
        close(doorbell_);
    }
}

bool RobustList::install() {
    // An empty list is a head that points to itself. Linux adds futex_offset to a node's address
    // to find its futex word: were state at offset 0 and robust_next at 8, it would be -8.
    head_.next = reinterpret_cast<std::uintptr_t>(&head_);
    head_.futex_offset = static_cast<long>(offsetof(ReplyArea, state)) -
                         static_cast<long>(offsetof(ReplyArea, robust_next));
    head_.pending = 0;
    installed_ = syscall(SYS_set_robust_list, &head_, sizeof head_) == 0;
    return installed_;
}

// Entries go in at the front; the list is short (one per task), so removal walks it.
void RobustList::add(ReplyArea& area) {
    if (!installed_) {
        return;
    }
    // The new node gets its successor before the head points to it, so the list is whole at
    // whatever moment the process dies.
    area.robust_next = head_.next;
    __atomic_store_n(&head_.next, reinterpret_cast<std::uintptr_t>(&area.robust_next),
                     __ATOMIC_RELEASE);
}

void RobustList::remove(ReplyArea& area) {
    if (!installed_) {
        return;
    }
    std::uintptr_t target = reinterpret_cast<std::uintptr_t>(&area.robust_next);
    // link points to the word that holds the next address, first in the head and then in each
    // node, so the first entry needs no special case. In a list A, B, removing B stops at A's
    // robust_next and stores B's successor there. An area that is not listed changes nothing.
    std::uintptr_t* link = &head_.next;
    while (*link != reinterpret_cast<std::uintptr_t>(&head_)) {
        if (*link == target) {
            __atomic_store_n(link, area.robust_next, __ATOMIC_RELEASE);
            return;
        }
        link = reinterpret_cast<std::uintptr_t*>(*link);
    }
}

}  // namespace host_kernel
