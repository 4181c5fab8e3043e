#include "connection.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_kernel/kernel_program.h"
#include "host_kernel/socket_dir.h"
#include "host_kernel/transport.h"
#include "notice.h"

extern char** environ;

namespace host_kernel {

namespace {

using kernlib::E_OK;
using kernlib::E_SYS;

constexpr long CONNECT_TIMEOUT_MS = 10000;
constexpr long RESTART_INTERVAL_MS = 200;

long elapsed_ms(const timespec& since) {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Runs `host_kernel --dir DIR start --quiet` and waits for it: it succeeds once a kernel
// listens, or at once when another starter holds the lock. False when the program cannot
// be run or fails; it has said why, and trying again would only say so again.
bool start_kernel(const Paths& paths) {
    std::string program = kernel_program();
    if (program.empty()) {
        say(std::string("no host_kernel program found; set ") + PROGRAM_ENV + " to one");
        return false;
    }
    std::string dir = paths.dir;
    char arg0[] = "host_kernel";
    char dir_option[] = "--dir";
    char start[] = "start";
    char quiet[] = "--quiet";
    char* argv[] = {arg0,   dir_option, dir.data(), start, quiet, const_cast<char*>("--on-demand"),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The kernel must not inherit the task's blocked or ignored signals.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        say("cannot start " + program + ": " + std::strerror(err));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return true;  // collected elsewhere: the next connect tells
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The name for the Hello: as named, else this process's argv[0] (glibc keeps its last
// part), else, when argv[0] is empty, the kernel's name of the executable.
std::string program_name(const std::string& name) {
    if (!name.empty()) {
        return name;
    }
    if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0') {
        return program_invocation_short_name;
    }
    char comm[TASK_NAME_SIZE] = {};
    int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, comm, sizeof comm - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    std::string own(comm, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!own.empty() && own.back() == '\n') {
        own.pop_back();
    }
    return own;
}

// No kernel listens: start one, unless a start was tried a moment ago (another task's
// starter then holds the lock and is about to listen). False when the starter failed.
bool start_or_wait(const Paths& paths, long now, long& last_start) {
    if (now - last_start < RESTART_INTERVAL_MS) {
        usleep(2000);
        return true;
    }
    last_start = now;
    return start_kernel(paths);
}

void close_all(const int* fds, int count) {
    for (int k = 0; k < count; ++k) {
        close(fds[k]);
    }
}

// What one connection to the kernel came to: the task id or a code, or try again.
struct Greeting {
    ID result = E_SYS;
    bool again = false;
};

// The Hello on the connected socket fd, the Welcome and its regions attached to path; fd
// is path's from then on, or closed.
Greeting greet(int fd, const Paths& paths, CallPath& path, const std::string& name) {
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peer_credentials(fd, &uid, &pid) || uid != geteuid()) {
        close(fd);
        say(paths.socket + ": the kernel belongs to another user");
        return {kernlib::E_OACV};
    }
    Hello hi = {PROTOCOL_MAGIC, PROTOCOL_VERSION, ROLE_TASK, 0, {}};
    std::string shown = program_name(name);
    std::memcpy(hi.name, shown.data(), std::min(shown.size(), sizeof hi.name - 1));
    Welcome welcome = {};
    bool truncated = false;
    int fds[CallPath::PASSED_FDS] = {-1, -1, -1};
    int fd_count = 0;
    long n = send_packet(fd, &hi, sizeof hi, nullptr, 0);
    if (n == 0) {
        n = receive_packet_with_fds(fd, &welcome, sizeof welcome, &truncated, fds,
                                    CallPath::PASSED_FDS, &fd_count);
    }
    if (n != long{sizeof welcome} || welcome.magic != PROTOCOL_MAGIC || welcome.result != E_OK) {
        close_all(fds, fd_count);
        close(fd);
    }
    if (n != long{sizeof welcome} || welcome.magic != PROTOCOL_MAGIC) {
        // A kernel that was just leaving (stopped, or idle for too long): try again.
        if (n == 0 || n == -ECONNRESET || n == -EPIPE) {
            return {E_SYS, true};
        }
        say("the kernel did not answer");
        return {E_SYS};
    }
    if (welcome.result != E_OK) {
        say(welcome.result == kernlib::E_OACV ? "the kernel refused this user"
                                              : "the kernel has no room for another task");
        return {welcome.result};
    }
    if (!path.attach(fd, fds, fd_count, spin_microseconds(TASK_SPIN_ENV))) {
        say("the kernel's call regions cannot be used");
        return {E_SYS};
    }
    return {welcome.task};
}

}  // namespace

ID connect_kernel(CallPath& path, const std::string& name) {
    Paths paths;
    std::string error;
    if (!prepare_dir(default_dir(), paths, error)) {
        say(error);
        return E_SYS;
    }
    timespec begun = {};
    clock_gettime(CLOCK_MONOTONIC, &begun);
    long last_start = -RESTART_INTERVAL_MS;
    for (;;) {
        long now = elapsed_ms(begun);
        if (now > CONNECT_TIMEOUT_MS) {
            say("no kernel could be started for " + paths.socket);
            return E_SYS;
        }
        int fd = connect_socket(paths.socket);
        if (fd == -ENOENT || fd == -ECONNREFUSED) {
            if (!start_or_wait(paths, now, last_start)) {
                say("no kernel could be started for " + paths.socket);
                return E_SYS;
            }
            continue;
        }
        if (fd < 0) {
            say(paths.socket + ": " + std::strerror(-fd));
            return E_SYS;
        }
        Greeting greeting = greet(fd, paths, path, name);
        if (!greeting.again) {
            return greeting.result;
        }
    }
}

}  // namespace host_kernel
