#include "standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace standard_descriptors {

int fill_closed() {
    int filled = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // Not close-on-exec: a program that the process starts finds the number taken too.
        int null = open("/dev/null", O_RDWR);
        if (null < 0) {
            return -1;
        }
        // The lowest free number, so fd itself while the process has one thread.
        if (null != fd) {
            int moved = dup2(null, fd);
            close(null);
            if (moved != fd) {
                return -1;
            }
        }
        filled |= 1 << fd;
    }
    return filled;
}

}  // namespace standard_descriptors
