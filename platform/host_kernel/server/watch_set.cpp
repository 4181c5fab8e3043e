/*
 * Keeps polled descriptors oldest first, with one shared deadline. For each answer extend() comes
 * first, then make_room() and add(); end() empties the set and tells the spin policy that nothing
 * was caught.
 */
#include "watch_set.h"

#include <algorithm>

namespace host_kernel {

WatchSet::WatchSet(int spin_us, std::size_t capacity, SpinPolicy::SwitchCount count)
    : spin_(spin_us, count), capacity_(capacity) {}

bool WatchSet::extend(std::int64_t now) {
    // One budget per stretch of polling: each answer within it extends it by as much.
    if (fds_.empty() || now >= until_) {
        window_ns_ = spin_.budget(now);
    }
    if (window_ns_ <= 0) {
        return false;
    }
    // With a window of 50000 ns, a stretch begun at 0 and answered at 20000 ends at 70000, not
    // 50000.
    until_ = std::max(until_, now + window_ns_);
    return true;
}

int WatchSet::make_room() {
    if (fds_.size() < capacity_) {
        return -1;
    }
    int oldest = fds_.front();
    fds_.erase(fds_.begin());
    return oldest;
}

void WatchSet::add(int fd) { fds_.push_back(fd); }

void WatchSet::forget(int fd) {
    std::vector<int>::iterator at = std::find(fds_.begin(), fds_.end(), fd);
    if (at != fds_.end()) {
        fds_.erase(at);
    }
}

std::vector<int> WatchSet::end(std::int64_t now) {
    spin_.record(now, 0, false);
    std::vector<int> fds;
    fds.swap(fds_);
    return fds;
}

}  // namespace host_kernel
