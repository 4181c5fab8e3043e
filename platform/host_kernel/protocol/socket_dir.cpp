/*
 * Settles where the kernel's files live and proves the place fit for use. default_dir only
 * composes a name from the environment and touches nothing on disk; prepare_dir makes that name
 * absolute, derives the file paths from it, creates the directory and then inspects what is there.
 * The paths are filled in before the checks, so they count only when prepare_dir returns true.
 */
#include "host_kernel/socket_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace host_kernel {

std::string default_dir() {
    const char* dir = std::getenv(DIR_ENV);
    // A variable set to the empty string counts as unset, here and below.
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/itron";
    }
    // The effective user id, the same one that prepare_dir compares with the owner.
    return "/tmp/itron-" + std::to_string(geteuid());
}

bool prepare_dir(const std::string& dir, Paths& paths, std::string& error) {
    if (dir.empty()) {
        error = "empty directory name";
        return false;
    }
    // Absolute, so that it names the same place for a kernel that a task starts and for
    // one that has left its starting directory.
    std::string path = dir;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            error = dir + ": current directory: " + std::strerror(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    paths.dir = path;
    paths.socket = path + "/kernel.sock";
    paths.lock = path + "/kernel.lock";
    paths.log = path + "/kernel.log";
    paths.control = path + "/control.sock";
    // sun_path holds 108 bytes on Linux, and >= keeps one for the terminating null.
    // "/control.sock" adds 13 characters, so a path of 94 gives 107 and fits, while 95 gives 108
    // and is refused.
    if (std::max(paths.socket.size(), paths.control.size()) >= sizeof(sockaddr_un{}.sun_path)) {
        error = path + ": path too long for a socket";
        return false;
    }
    // A directory that already exists is no error, but it gets the same checks as a new one, since
    // its mode and owner may be anything.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // lstat, so that a symbolic link planted in a shared /tmp is refused, not followed.
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = path + ": not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = path + ": owned by another user";
        return false;
    }
    // A mode of 0750 leaves 050 under this mask and is refused; 0700 leaves 0.
    if ((st.st_mode & 077) != 0) {
        error = path + ": group or others have access (mode must be 0700)";
        return false;
    }
    return true;
}

}  // namespace host_kernel
