// A console program for the entry's tests, started with the descriptor named by its
// first argument (0, 1 or 2) closed: reports on another what the program's own calls on
// that descriptor give, and where the descriptors opened next land.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"
#include "libc/start.h"
// last: the host errno macro goes
#include "libc_errno.h"

namespace {

std::string number(int n) { return std::to_string(n); }

std::string placed(int fd) { return fd > STDERR_FILENO ? "above 2" : number(fd); }

}  // namespace

extern "C" void _main(int argc, char** argv, char**) {
    int closed = argc > 1 ? std::atoi(argv[1]) : 0;
    int out = closed == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
    char byte = 'x';
    char winsize[8] = {};
    std::string report = "read " + number(libc::read(closed, &byte, 1));
    report += " write " + number(libc::write(closed, &byte, 1));
    report += " fcntl " + number(libc::fcntl(closed, libc::FCNTL_GET_WINSIZE, winsize));
    report += " close " + number(libc::close(closed));
    report += " errno " + number(libc::errno) + "\n";
    // Still closed after the close; an open of the platform's (a host open, as the kernel
    // client's socket is) and the program's own both stay off the number.
    report += "read again " + number(libc::read(closed, &byte, 1)) + "\n";
    report += "host open " + placed(::open("/dev/null", O_RDONLY | O_CLOEXEC)) + "\n";
    report += "open " + placed(libc::open("/dev/null", 0)) + "\n";
    libc::write(out, report.data(), static_cast<int>(report.size()));
    libc::_exit(0);
}
