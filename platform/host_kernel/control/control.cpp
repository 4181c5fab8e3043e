#include "host_kernel/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host_kernel/transport.h"

namespace host_kernel {

ControlAnswer decode_control_answer(const char* data, long size) {
    ControlAnswer answer;
    ReplyHeader header = {};
    // Covers an empty packet too; the subtraction further down relies on size being at least the
    // header's.
    if (size < static_cast<long>(sizeof header)) {
        return answer;
    }
    std::memcpy(&header, data, sizeof header);
    if (header.kind == REPLY_END) {
        answer.kind = ControlAnswer::Kind::end;
        answer.result = header.result;
    } else if (header.kind == REPLY_TEXT) {
        // Text that the packet does not hold is left out; other kinds are skipped.
        answer.kind = ControlAnswer::Kind::text;
        if (header.length >= 0 && header.length <= size - static_cast<long>(sizeof header)) {
            // Points into the caller's packet, so the text must be used before that buffer
            // receives the next one.
            answer.text = data + sizeof header;
            answer.text_size = static_cast<std::size_t>(header.length);
        }
    } else {
        answer.kind = ControlAnswer::Kind::other;
    }
    return answer;
}

int control_request(const Paths& paths, W operation, std::string* text, int* kernel_pid) {
    // Without its task socket no kernel is reachable for tasks, and that is to be said
    // (socket_gone), even while a stopped kernel's control socket takes connections.
    struct stat st = {};
    if (lstat(paths.socket.c_str(), &st) != 0) {
        return -errno;
    }
    int fd = paths.control.empty() ? -ENOENT : connect_socket(paths.control);
    // Its control socket removed and not made again yet: the task socket takes control too.
    if (fd == -ENOENT || fd == -ECONNREFUSED) {
        fd = connect_socket(paths.socket);
    }
    if (fd < 0) {
        return fd;
    }
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peer_credentials(fd, &uid, &pid) || uid != geteuid()) {
        close(fd);
        return -EPERM;
    }
    if (kernel_pid != nullptr) {
        *kernel_pid = pid;
    }
    Hello hi = {PROTOCOL_MAGIC, PROTOCOL_VERSION, ROLE_CONTROL, operation, {}};
    int result = send_packet(fd, &hi, sizeof hi, nullptr, 0);
    std::vector<char> packet(MAX_REPLY_PACKET);
    while (result == 0) {
        bool truncated = false;
        long n = receive_packet(fd, packet.data(), packet.size(), &truncated);
        if (n < 0) {
            result = static_cast<int>(n);
            break;
        }
        ControlAnswer answer = decode_control_answer(packet.data(), n);
        if (answer.kind == ControlAnswer::Kind::invalid) {
            result = -EPROTO;
            break;
        }
        if (answer.kind == ControlAnswer::Kind::end) {
            result = answer.result;
            break;
        }
        if (text != nullptr) {
            text->append(answer.text, answer.text_size);
        }
    }
    close(fd);
    return result;
}

// Gives 0 when nobody is found holding the lock, the holder's pid when the file tells it, and -1
// when the lock is held but no pid can be read.
int lock_holder(const Paths& paths) {
    int fd = open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return 0;
    }
    // A shared lock for a moment: a starter that comes just then finds it taken and says
    // a kernel runs, and its task tries again.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        close(fd);
        return 0;
    }
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    int pid = n > 0 ? std::atoi(text) : 0;
    return pid > 0 ? pid : -1;
}

std::string socket_gone(const Paths& paths) {
    int pid = lock_holder(paths);
    if (pid == 0) {
        return "";
    }
    std::string who = pid > 0 ? "a kernel (pid " + std::to_string(pid) + ")" : "a kernel";
    return who + " holds the lock but its socket " + paths.socket + " is gone";
}

namespace {

// Gone, or a zombie that only waits for its parent to collect it.
bool process_gone(int pid) {
    // Signal 0 delivers nothing and only tests for existence; another error, such as EPERM, still
    // means that the process is there.
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    char stat[512];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    if (n <= 0) {
        return true;
    }
    std::string line(stat, static_cast<std::size_t>(n));
    // The command name stands in parentheses and may hold some itself, so the last one counts: in
    // "412 (a) b) Z 1" the state is two characters after it.
    std::size_t paren = line.rfind(')');
    return paren == std::string::npos || (paren + 2 < line.size() && line[paren + 2] == 'Z');
}

}  // namespace

int stop_kernel(const Paths& paths, int timeout_ms) {
    int pid = 0;
    int result = control_request(paths, CONTROL_STOP, nullptr, &pid);
    if (result == -ENOENT || result == -ECONNREFUSED) {
        // With no listener, a free lock means there is nothing to stop, which counts as success.
        return lock_holder(paths) == 0 ? 0 : -ENOTCONN;
    }
    if (result != 0) {
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!process_gone(pid)) {
        // Tested after process_gone, so even a timeout of 0 looks at the process once.
        if (std::chrono::steady_clock::now() > deadline) {
            return -ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

}  // namespace host_kernel
