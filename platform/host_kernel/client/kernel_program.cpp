/*
 * Searches for a kernel program from the most explicit choice to the most general and returns the
 * first hit. Paths found by searching must be executable to count. The upward walk relies on
 * absolute paths, which shrink by one directory a step until nothing is left.
 */
#include "host_kernel/kernel_program.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "host_kernel/protocol.h"

namespace host_kernel {
namespace {

bool runnable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// "/opt/bin/x" gives "/opt/bin" and "/x" gives an empty string, which ends the walk in
// found_above. A path without a slash comes back whole and would never end it.
std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string running_program() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// The program itself, or the shared object it loaded this code in.
std::string file_holding_this_code() {
    Dl_info info = {};
    char real[PATH_MAX];
    if (dladdr(reinterpret_cast<void*>(&kernel_program), &info) == 0 || info.dli_fname == nullptr ||
        *info.dli_fname != '/' || realpath(info.dli_fname, real) == nullptr) {
        return running_program();
    }
    return real;
}

std::string found_above(std::string dir) {
    while (!dir.empty()) {
        if (runnable(dir + "/bin/host_kernel")) {
            return dir + "/bin/host_kernel";
        }
        // A build tree ends the walk even when its kernel is not built yet, so directories further
        // up are not tried.
        if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) {
            std::string built = dir + "/" + BUILD_KERNEL_PROGRAM;
            return runnable(built) ? built : std::string();
        }
        dir = directory_of(dir);
    }
    return {};
}

}  // namespace

std::string kernel_program() {
    const char* chosen = std::getenv(PROGRAM_ENV);
    // Taken unchecked: a wrong path then fails at the start instead of silently giving way to
    // another kernel.
    if (chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    std::string program = running_program();
    if (!program.empty() && runnable(directory_of(program) + "/host_kernel")) {
        return directory_of(program) + "/host_kernel";
    }
    std::string above = found_above(directory_of(file_holding_this_code()));
    if (!above.empty()) {
        return above;
    }
    // The symbol is weak, so its address is null in a program that does not define it and must be
    // tested before the value is read.
    if (&itron_kit_host_kernel != nullptr && runnable(itron_kit_host_kernel)) {
        return itron_kit_host_kernel;
    }
    return {};
}

}  // namespace host_kernel
