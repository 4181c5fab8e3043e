#include "kernel_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace host_kernel {

namespace {

// Tries to take a lock again that a starter holds a moment (it lets go once it finds this
// kernel's socket answering), for this many retries; past them the holder is another
// kernel, and only a change in the directory is worth another look.
constexpr int LOCK_RETRIES = 100;

constexpr std::uint32_t WATCHED_EVENTS = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                         IN_DONT_FOLLOW;

// Events about the directory itself, or a queue that overflowed and may have lost one
// about the kernel's files.
constexpr std::uint32_t WHOLE_DIRECTORY =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW;

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

KernelFiles::KernelFiles(const Paths& paths, Note note) : paths_(paths), note_(std::move(note)) {
    socket(Line::task).path = paths.socket;
    socket(Line::control).path = paths.control;
}

KernelFiles::~KernelFiles() {
    for (int fd : {lock_fd_, watch_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void KernelFiles::hold_lock(int fd) {
    if (lock_fd_ >= 0 && lock_fd_ != fd) {
        close(lock_fd_);
    }
    lock_fd_ = fd;
    // Whoever finds the lock held but no socket can then say which process holds it.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        note_("host kernel: " + paths_.lock + ": " + std::strerror(errno));
    }
}

int KernelFiles::listen(Line line, std::string& error) {
    SocketFile& file = socket(line);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, file.path.c_str(), file.path.size() + 1);
    // A socket left there is stale (the lock is held); anything else is not ours to
    // remove, and bind would call it an address in use.
    struct stat st = {};
    if (lstat(file.path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        error = file.path + ": " + (S_ISDIR(st.st_mode) ? "a directory" : "a file") +
                " in the socket's place; remove it";
        return -1;
    }
    unlink(file.path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    mode_t old_mask = umask(077);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd, 128) == 0 && lstat(file.path.c_str(), &st) == 0;
    int cause = errno;
    umask(old_mask);
    if (!bound) {
        error = file.path + ": " + std::strerror(cause);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    return fd;
}

bool KernelFiles::watch() {
    if (watch_fd_ < 0) {
        watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    struct stat st = {};
    if (watch_fd_ < 0 || lstat(paths_.dir.c_str(), &st) != 0) {
        return false;
    }
    if (watched_dir_ >= 0 && st.st_ino == dir_ino_) {
        return true;
    }
    if (watched_dir_ >= 0) {
        inotify_rm_watch(watch_fd_, watched_dir_);
    }
    watched_dir_ = inotify_add_watch(watch_fd_, paths_.dir.c_str(), WATCHED_EVENTS);
    dir_ino_ = st.st_ino;
    return watched_dir_ >= 0;
}

bool KernelFiles::changed() {
    const std::string socket_name = base_name(paths_.socket);
    const std::string control_name = has_control() ? base_name(paths_.control) : "";
    const std::string lock_name = base_name(paths_.lock);
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    for (ssize_t n; (n = read(watch_fd_, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            std::string name = event->len > 0 ? event->name : "";
            ours = ours || (event->mask & WHOLE_DIRECTORY) != 0 || name == socket_name ||
                   name == lock_name || (!control_name.empty() && name == control_name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return ours;
}

int KernelFiles::mend(int* control) {
    retry_ = false;
    mend_dir();
    mend_lock();
    int fresh = -1;
    if (control != nullptr) {
        *control = -1;
    }
    if (lock_lost()) {
        // Whoever holds the lock now is the directory's kernel, or about to be one.
        replaced_ = replaced_ || another_listens();
    } else {
        fresh = mend_socket(Line::task);
        if (control != nullptr && has_control()) {
            *control = mend_socket(Line::control);
        }
    }
    if (!retry_) {
        failure_noted_ = false;
    }
    return fresh;
}

// Tried again soon; said once until everything is made.
void KernelFiles::failed(const std::string& line) {
    retry_ = true;
    if (!failure_noted_) {
        note_(line + " (tried again until it can be made)");
        failure_noted_ = true;
    }
}

// The directory itself removed or moved away: made again where it was, and watched.
void KernelFiles::mend_dir() {
    struct stat st = {};
    if (lstat(paths_.dir.c_str(), &st) != 0) {
        Paths again;
        std::string error;
        if (!prepare_dir(paths_.dir, again, error)) {
            failed("host kernel: " + error);
            return;
        }
        note_("host kernel: " + paths_.dir + " was gone; made it again");
    }
    watch();
}

bool KernelFiles::lock_lost() const {
    if (lock_fd_ < 0) {
        return false;  // none to keep
    }
    struct stat held = {};
    struct stat there = {};
    return fstat(lock_fd_, &held) != 0 || lstat(paths_.lock.c_str(), &there) != 0 ||
           held.st_dev != there.st_dev || held.st_ino != there.st_ino;
}

void KernelFiles::mend_lock() {
    if (!lock_lost()) {
        lock_retries_ = 0;
        return;
    }
    int fd = open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        hold_lock(fd);
        lock_retries_ = 0;
        note_("host kernel: " + paths_.lock + " was gone; holds it again");
        return;
    }
    if (fd >= 0) {
        close(fd);
    }
    retry_ = ++lock_retries_ < LOCK_RETRIES;
    if (!retry_) {
        note_("host kernel: " + paths_.lock + " is held by another process");
    }
}

bool KernelFiles::another_listens() const {
    const SocketFile& file = socket(Line::task);
    struct stat st = {};
    return lstat(file.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           (st.st_dev != file.dev || st.st_ino != file.ino);
}

// A new listening socket when the path no longer leads to this kernel's.
int KernelFiles::mend_socket(Line line) {
    SocketFile& file = socket(line);
    struct stat st = {};
    bool present = lstat(file.path.c_str(), &st) == 0;
    if (present && st.st_dev == file.dev && st.st_ino == file.ino) {
        return -1;
    }
    // Something that is not a socket is not ours to remove; a socket there is stale, as
    // this kernel holds the lock (mend).
    if (present && !S_ISSOCK(st.st_mode)) {
        if (!file.in_the_way_noted) {
            note_("host kernel: " + file.path + " is not this kernel's socket any more; new " +
                  (line == Line::task ? "tasks" : "control requests") + " cannot reach it");
            file.in_the_way_noted = true;
        }
        return -1;
    }
    std::string error;
    int fd = listen(line, error);
    if (fd < 0) {
        failed("host kernel: " + error);
        return -1;
    }
    file.in_the_way_noted = false;
    note_("host kernel: " + file.path + " was gone; listens there again");
    return fd;
}

void KernelFiles::remove_socket() {
    for (const SocketFile& file : sockets_) {
        struct stat st = {};
        if (!file.path.empty() && lstat(file.path.c_str(), &st) == 0 && st.st_dev == file.dev &&
            st.st_ino == file.ino) {
            unlink(file.path.c_str());
        }
    }
}

}  // namespace host_kernel
