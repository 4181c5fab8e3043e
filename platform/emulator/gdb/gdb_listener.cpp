/*
 * Gets the one connection over which gdb drives the program. The text given by the user is first
 * parsed into a path or a port, then listen_on makes the socket, and accept_one waits on it and
 * gives back the connection. An empty path in ListenAddress marks a port throughout, and
 * accept_one needs the same address again to remove the socket's name. Failures come back as
 * nullopt or -1 with a message in error.
 */
#include "gdb/gdb_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emulator::gdb {
namespace {

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Reads errno, so it must be called before close or anything else that may change it.
std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether a program accepts connections on the socket at path (a stub that waits for
// gdb), rather than the socket being left by one that ended.
bool answers(const sockaddr_un& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&name), sizeof name);
    // EAGAIN means that the listener's queue is full, so somebody does listen; being non-blocking,
    // the probe does not wait for room. A socket whose program has ended refuses the connection.
    // The probe sends nothing, and accept_one drops such a connection.
    bool live = result == 0 || errno == EAGAIN;
    close(fd);
    return live;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& where, std::string& error) {
    const std::string localhost = "localhost:";
    // A slash decides first: "./localhost:1" is a path. A name with neither slash nor colon, such
    // as "gdb.sock", goes on to be a relative path.
    if (where.find('/') == std::string::npos && where.find(':') != std::string::npos) {
        if (where.compare(0, localhost.size(), localhost) != 0) {
            error = "only localhost:PORT or a Unix socket path, not " + where;
            return std::nullopt;
        }
        std::string port = where.substr(localhost.size());
        // The length is tested before std::stoi, which throws on a number too large for int; five
        // digits reach 99999 at most.
        if (!all_digits(port) || port.size() > 5 || std::stoi(port) < 1 ||
            std::stoi(port) > 65535) {
            error = "not a port from 1 to 65535: " + port;
            return std::nullopt;
        }
        return ListenAddress{"", std::stoi(port)};
    }
    if (where.empty() || all_digits(where)) {
        error = "a port is given as localhost:PORT, not " + (where.empty() ? "''" : where);
        return std::nullopt;
    }
    // With >= one byte stays free for the terminating zero.
    if (where.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "the socket path is too long: " + where;
        return std::nullopt;
    }
    return ListenAddress{where, 0};
}

int listen_on(const ListenAddress& address, std::string& error) {
    int fd = -1;
    if (!address.path.empty()) {
        sockaddr_un name = {};
        name.sun_family = AF_UNIX;
        std::strncpy(name.sun_path, address.path.c_str(), sizeof name.sun_path - 1);
        struct stat st;
        // lstat does not follow a symbolic link, so a link at the path is refused as no socket
        // even when it points to one.
        if (lstat(address.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                error = "cannot listen on " + address.path + ": it exists and is no socket";
                return -1;
            }
            if (answers(name)) {
                error = "cannot listen on " + address.path + ": a program listens there";
                return -1;
            }
            // bind fails on a name that exists, so the dead socket has to go first.
            unlink(address.path.c_str());
        }
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Whoever can connect controls the program: the owner alone, whatever the umask.
        mode_t umask_before = umask(0177);
        // bind creates the file, with mode 0777 & ~0177 = 0600. The umask belongs to the whole
        // process and is put back straight after, whether or not bind worked.
        int bound = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name);
        int bind_error = errno;
        umask(umask_before);
        errno = bind_error;
        if (bound != 0) {
            error = why("cannot listen on " + address.path);
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets a new run bind the port while connections of an earlier one are still
        // in TIME_WAIT.
        int on = 1;
        sockaddr_in name = {};
        name.sin_family = AF_INET;
        name.sin_port = htons(static_cast<std::uint16_t>(address.port));
        name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) {
            error = why("cannot listen on localhost:" + std::to_string(address.port));
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
    }
    if (listen(fd, 1) != 0) {
        error = why("cannot listen");
        close(fd);
        return -1;
    }
    return fd;
}

// Takes over the listener: it is closed and the path removed on failure too, so the caller must
// not use it again.
int accept_one(int listener, const ListenAddress& address, std::string& error) {
    int fd;
    for (;;) {
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) {
            continue;
        }
        if (fd < 0) {
            error = why("cannot take gdb's connection");
            break;
        }
        // gdb speaks first; a connection that ends before a byte (another i386run looking
        // whether the socket answers, a port scan) is not the debugger.
        char first;
        ssize_t n;
        do {
            // MSG_PEEK leaves the byte in the socket, where the session's reader needs it as the
            // start of the first packet.
            n = recv(fd, &first, 1, MSG_PEEK);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            break;
        }
        close(fd);
    }
    close(listener);
    if (!address.path.empty()) {
        unlink(address.path.c_str());
    }
    if (fd >= 0 && address.path.empty()) {
        // Packets are small and each waits for its answer.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

}  // namespace emulator::gdb
