/*
 * Thin wrappers over Linux calls for waiting on a shared word, finding the current CPU and keeping
 * descriptors off the standard three.
 */
#include "host_kernel/region.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace host_kernel {

// Returns at once when the word no longer equals expected, and may wake early, so callers must
// look at the word again.
void futex_wait(const Word32* word, Word32 expected) {
    syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futex_wake(Word32* word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

Word32 current_cpu() {
    int cpu = sched_getcpu();  // from the restartable-sequence area: no system call
    return cpu < 0 ? NO_CPU : static_cast<Word32>(cpu);
}

// Takes a call's result directly, since a negative fd is read together with errno.
int descriptor_above_stdio(int fd) {
    if (fd < 0) {
        return -errno;
    }
    if (fd > STDERR_FILENO) {
        return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? fd : -errno;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Saved first, because close may overwrite it.
    int err = errno;
    close(fd);
    return moved >= 0 ? moved : -err;
}

}  // namespace host_kernel
