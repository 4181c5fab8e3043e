/*
 * Picks the directory for the kernel's socket, lock and log, then makes it and checks that it is
 * private to this user. An empty environment variable counts as unset. paths is filled in before
 * the checks, so it means something only when prepare_dir returns true.
 */
#include "host_kernel/socket_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host_kernel {

std::string default_dir() {
    const char* dir = std::getenv(DIR_ENV);
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/itron";
    }
    return "/tmp/itron-" + std::to_string(geteuid());
}

bool prepare_dir(const std::string& dir, Paths& paths, std::string& error) {
    if (dir.empty()) {
        error = "empty directory name";
        return false;
    }
    paths.dir = dir;
    paths.socket = dir + "/kernel.sock";
    paths.lock = dir + "/kernel.lock";
    paths.log = dir + "/kernel.log";
    // The terminating zero needs a byte as well: with the 108 bytes of Linux, a path of 107
    // characters passes and one of 108 is refused.
    if (paths.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = dir + ": path too long for a socket";
        return false;
    }
    // A directory that exists already is accepted here and judged by the checks below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    // lstat, so that a symbolic link planted in a shared /tmp is refused, not followed.
    struct stat st = {};
    if (lstat(dir.c_str(), &st) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = dir + ": owned by another user";
        return false;
    }
    // Mode 0750, for instance, leaves 050 under the mask and is refused.
    if ((st.st_mode & 077) != 0) {
        error = dir + ": group or others have access (mode must be 0700)";
        return false;
    }
    return true;
}

}  // namespace host_kernel
