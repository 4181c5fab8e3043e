// On Linux the program's descriptors are the process's own (the host lowlib layer passes
// them through), so Linux tells what the system's libraries cannot.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "rdclient/platform_facts.h"

namespace rdclient {

kernlib::W clock_ms() {
    timespec now = {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return static_cast<kernlib::W>(ms & 0x7FFFFFFF);
}

kernlib::W bytes_left_in_file(int fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at > st.st_size || st.st_size - at > 0x7FFFFFFF) {
        return -1;
    }
    return static_cast<kernlib::W>(st.st_size - at);
}

}  // namespace rdclient
