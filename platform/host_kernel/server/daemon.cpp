#include "daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host_kernel/control.h"

namespace host_kernel {

namespace {

// The lock file, held for the kernel's whole life; -1 when another kernel holds it.
int take_lock(const Paths& paths, std::string& error) {
    int fd = open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = paths.lock + ": " + std::strerror(errno);
        return -2;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            return -1;
        }
        error = paths.lock + ": " + std::strerror(err);
        return -2;
    }
    return fd;
}

// Whether a kernel listens on the socket: one whose lock file was removed, so that the
// lock was free to take. A full backlog still means someone listens.
bool kernel_listens(const Paths& paths) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths.socket.c_str(), paths.socket.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool listens = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                   errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return listens;
}

void report(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) < 0) {
        // Nobody to tell.
    }
}

// The child that becomes the kernel: says "ok" on ready once it listens, or why not.
[[noreturn]] void become_kernel(const Paths& paths, const StartOptions& options, int lock,
                                int ready) {
    setsid();
    if (chdir("/") != 0) {
        // Stays where it was started; nothing depends on it.
    }
    // Appending: a kernel that finds itself replaced may still write its last lines after
    // the new kernel emptied the log, and they go after the new one's, not over them.
    int log = open(paths.log.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (log < 0 || null < 0) {
        report(ready, paths.log + ": " + std::strerror(errno));
        _exit(1);
    }
    // The starter's terminal or pipes must not stay open for the kernel's whole life.
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(null);
    close(log);
    Server server(paths, options.serve, STDERR_FILENO);
    server.hold_lock(lock);
    std::string error;
    if (!server.open(error)) {
        report(ready, error);
        _exit(1);
    }
    report(ready, "ok");
    close(ready);
    server.run();
    _exit(0);
}

// What the child said on the pipe before it closed it.
std::string read_answer(int ready) {
    std::string answer;
    char buf[256];
    for (;;) {
        ssize_t n = read(ready, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return answer;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
}

int serve_in_foreground(const Paths& paths, const StartOptions& options, int lock) {
    Server server(paths, options.serve, STDERR_FILENO);
    server.hold_lock(lock);
    std::string error;
    if (!server.open(error)) {
        std::fprintf(stderr, "host kernel: %s\n", error.c_str());
        return 1;
    }
    server.run();
    return 0;
}

// The child becomes the kernel and says "ok" on the pipe once it listens; the parent
// returns only then, so that a task that started it can connect at once.
int start_in_background(const Paths& paths, const StartOptions& options, int lock) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("host kernel: pipe");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("host kernel: fork");
        return 1;
    }
    if (pid == 0) {
        close(ready[0]);
        become_kernel(paths, options, lock, ready[1]);
    }
    close(ready[1]);
    close(lock);  // the kernel holds it through its own descriptor
    std::string answer = read_answer(ready[0]);
    close(ready[0]);
    if (answer != "ok") {
        std::fprintf(stderr, "host kernel: %s\n",
                     answer.empty() ? "the kernel did not start" : answer.c_str());
        return 1;
    }
    if (!options.quiet) {
        std::printf("host kernel started: pid %d, socket %s\n", static_cast<int>(pid),
                    paths.socket.c_str());
    }
    return 0;
}

// Another kernel holds the lock. A task's quiet start succeeds, so that the task tries to
// connect (a kernel whose socket was removed makes it again); a person is told when that
// kernel cannot be reached.
int already_running(const Paths& paths, const StartOptions& options) {
    if (options.quiet && !options.foreground) {
        return 0;
    }
    std::string gone = kernel_listens(paths) ? "" : socket_gone(paths);
    if (!gone.empty()) {
        std::fprintf(stderr, "host kernel: %s\n", gone.c_str());
        return 1;
    }
    std::fprintf(stderr, "host kernel: already running (socket %s)\n", paths.socket.c_str());
    return options.foreground ? 1 : 0;
}

}  // namespace

int start_kernel(const Paths& paths, const StartOptions& options) {
    std::string error;
    int lock = take_lock(paths, error);
    if (lock >= 0 && kernel_listens(paths)) {
        close(lock);  // that kernel takes its lock again
        lock = -1;
    }
    if (lock == -1) {
        return already_running(paths, options);
    }
    if (lock < 0) {
        std::fprintf(stderr, "host kernel: %s\n", error.c_str());
        return 1;
    }
    return options.foreground ? serve_in_foreground(paths, options, lock)
                              : start_in_background(paths, options, lock);
}

}  // namespace host_kernel
