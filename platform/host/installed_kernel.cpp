/*
 * Resolves the running executable through /proc and passes a host_kernel found beside it to
 * start_kernel in client.cpp through the environment.
 */
#include "installed_kernel.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host_kernel/protocol.h"

namespace host_lowlib {

void use_kernel_installed_beside() {
    const char* chosen = std::getenv(host_kernel::PROGRAM_ENV);
    if (chosen != nullptr && *chosen != '\0') {
        return;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return;
    }
    // readlink adds no terminator, so n bounds the string.
    std::string path(self, static_cast<std::size_t>(n));
    // /opt/bin/edit gives /opt/bin/host_kernel; the + 1 keeps the slash.
    std::string beside = path.substr(0, path.rfind('/') + 1) + "host_kernel";
    if (access(beside.c_str(), X_OK) == 0) {
        setenv(host_kernel::PROGRAM_ENV, beside.c_str(), 1);
    }
}

}  // namespace host_lowlib
