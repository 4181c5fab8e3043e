#include "notice.h"

#include <unistd.h>

#include <cstdlib>

#include "host_kernel/protocol.h"

namespace host_kernel {

void say(const std::string& text) {
    std::string line = "host kernel: " + text + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // stderr is gone; nothing else to tell.
    }
}

void connection_lost() {
    say("connection to the kernel lost");
    _exit(EXIT_KERNEL_LOST);
}

}  // namespace host_kernel
