// The kernel's own files in its directory: the lock it holds for its whole life and the
// socket it listens on. A cleaner of the directory may remove either (or the directory)
// while the kernel runs; then no task could reach it and a second kernel could start.
// So the kernel watches the directory and, whenever a path no longer leads to the file it
// holds, makes that file again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "host_kernel/socket_dir.h"

namespace host_kernel {

class KernelFiles {
  public:
    using Note = std::function<void(const std::string& line)>;

    KernelFiles(const Paths& paths, Note note);
    ~KernelFiles();
    KernelFiles(const KernelFiles&) = delete;
    KernelFiles& operator=(const KernelFiles&) = delete;

    // The lock that the starter took: held from now on, with this process's pid in it.
    void hold_lock(int fd);
    // Which of the kernel's sockets: the one tasks connect to, or the control socket.
    enum class Line { task, control };
    // A new listening socket at the line's path (whatever socket is there is replaced: the
    // lock is held); -1 with a reason in error.
    int listen(std::string& error) { return listen(Line::task, error); }
    int listen(Line line, std::string& error);
    bool has_control() const { return !socket(Line::control).path.empty(); }
    // Watches the directory; false when Linux cannot (then mend() is to be called now
    // and then).
    bool watch();
    int watch_fd() const { return watch_fd_; }

    // Reads what the watch saw; true when it concerns the kernel's files.
    bool changed();
    // Makes again what is gone: the directory, the sockets, the lock. A new listening
    // socket when the old one's path is lost, else -1; the same for the control socket in
    // *control, when it is asked for. When something could not be made yet (a starter
    // holds the new lock a moment), retry_due() says so.
    int mend(int* control = nullptr);
    bool retry_due() const { return retry_; }
    // Another kernel holds the lock at the path and listens at the socket's: this one is
    // no longer the directory's kernel and is to end. Its sockets are made again only
    // while it holds the lock, so it never listens beside that one.
    bool replaced() const { return replaced_; }

    // Removes the sockets' paths that still lead to this kernel's sockets.
    void remove_socket();

  private:
    struct SocketFile {
        std::string path;
        dev_t dev = 0;  // the socket file that listen() made
        ino_t ino = 0;
        bool in_the_way_noted = false;
    };
    SocketFile& socket(Line line) { return sockets_[line == Line::task ? 0 : 1]; }
    const SocketFile& socket(Line line) const { return sockets_[line == Line::task ? 0 : 1]; }
    bool lock_lost() const;
    void mend_dir();
    void mend_lock();
    int mend_socket(Line line);
    bool another_listens() const;
    void failed(const std::string& line);

    Paths paths_;
    Note note_;
    int lock_fd_ = -1;
    SocketFile sockets_[2];
    int watch_fd_ = -1;
    int watched_dir_ = -1;  // inotify watch descriptor
    ino_t dir_ino_ = 0;     // the directory watched
    bool retry_ = false;
    bool replaced_ = false;
    int lock_retries_ = 0;  // in a row
    bool failure_noted_ = false;
};

}  // namespace host_kernel
