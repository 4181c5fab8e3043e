/*
 * Tries the remembered ranges first, then a checked copy by the system, which adds its pages to
 * them only when every byte arrived.
 */
#include "caller_bytes.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace host_kernel {

bool CallerBytes::copy(char* to, const void* from, std::size_t size) {
    auto lo = reinterpret_cast<std::uintptr_t>(from);
    if (lo + size < lo) {
        return false;
    }
    for (const Range& r : known_) {
        if (r.lo <= lo && lo + size <= r.hi) {
            std::memcpy(to, from, size);
            return true;
        }
    }
    iovec local = {to, size};
    iovec remote = {const_cast<void*>(from), size};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
        return false;
    }
    std::uintptr_t page = 4096;
    // Rounds outward to whole pages: 0x20 bytes at 0x1ff0 give 0x1000 up to 0x3000.
    known_[next_] = {lo & ~(page - 1), (lo + size + page - 1) & ~(page - 1)};
    // Once all slots are used, the oldest range is overwritten.
    next_ = (next_ + 1) % KNOWN;
    return true;
}

void CallerBytes::forget() {
    for (Range& r : known_) {
        r = {};
    }
}

}  // namespace host_kernel
