#include "host_kernel/client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_kernel/socket_dir.h"
#include "host_kernel/spin.h"
#include "host_kernel/transport.h"
#include "platform_gate.h"

extern char** environ;

namespace host_kernel {

namespace {

namespace fn = kernlib::fn;
using kernlib::E_OK;

int link_fd = -1;
// One reply at a time: its header and the bytes of a received message.
std::vector<char> inbox;

constexpr long CONNECT_TIMEOUT_MS = 10000;
constexpr long RESTART_INTERVAL_MS = 200;

void say(const std::string& text) {
    std::string line = "host kernel: " + text + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // stderr is gone; nothing else to tell.
    }
}

[[noreturn]] void connection_lost() {
    say("connection to the kernel lost");
    _exit(EXIT_KERNEL_LOST);
}

// The debug console: the task's own stderr, byte for byte.
void show(const char* text, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void* address(W word) { return reinterpret_cast<void*>(static_cast<kernlib::UW>(word)); }

long spin_ns = 0;

std::int64_t now_ns() {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Most answers come within microseconds: polling for them a little while saves the
// sleep and the wake-up, which cost more than the call itself.
long receive_reply(bool* truncated) {
    if (spin_ns > 0) {
        std::int64_t until = now_ns() + spin_ns;
        do {
            long n = receive_packet(link_fd, inbox.data(), inbox.size(), truncated, MSG_DONTWAIT);
            if (n != -EAGAIN && n != -EINTR) {
                return n;
            }
            // Between polls, leave the socket to the kernel that is about to fill it.
            for (int i = 0; i < 64; ++i) {
                __builtin_ia32_pause();
            }
        } while (now_ns() < until);
    }
    return receive_packet(link_fd, inbox.data(), inbox.size(), truncated);
}

int backend(int number, int* args) {
    CallHeader header = {};
    header.number = number;
    int words = kernlib::service_call_words(number);
    header.word_count = words < 0 ? 0 : words;
    for (int i = 0; i < header.word_count; ++i) {
        header.words[i] = args[i];
    }
    // The bytes that go with the call, and the address words that must not be null.
    const void* body = nullptr;
    W length = 0;
    switch (number) {
        case fn::cre_mbf:
            body = address(args[1]);
            length = sizeof(kernlib::mbf_packet);
            break;
        case fn::snd_mbf:
        case fn::psnd_mbf:
        case fn::tsnd_mbf:
            body = address(args[2]);
            length = args[1];
            if (length <= 0) {
                body = nullptr;  // the kernel refuses the size without reading a byte
            }
            break;
        case fn::dbg_puts:
            body = address(args[0]);
            if (body != nullptr) {
                length = static_cast<W>(strnlen(static_cast<const char*>(body), MAX_MESSAGE + 1));
            }
            break;
        case fn::rcv_mbf:
        case fn::prcv_mbf:
        case fn::trcv_mbf:
            if (args[0] == 0 || args[1] == 0) {
                return E_MACV;
            }
            break;
        case fn::get_tid:
        case fn::ref_tsk:
        case fn::can_wup:
            if (args[0] == 0) {
                return E_MACV;
            }
            break;
        default:
            break;
    }
    if (length > 0 && body == nullptr) {
        return E_MACV;
    }
    header.length = length;
    std::size_t body_size =
        length > 0 && length <= MAX_MESSAGE ? static_cast<std::size_t>(length) : 0;
    int sent = send_packet(link_fd, &header, sizeof header, body, body_size);
    if (sent == -EFAULT) {
        return E_MACV;  // the message or packet address is not readable
    }
    if (sent != 0) {
        connection_lost();
    }

    bool truncated = false;
    long n = receive_reply(&truncated);
    ReplyHeader reply = {};
    if (n < static_cast<long>(sizeof reply) || truncated) {
        connection_lost();
    }
    std::memcpy(&reply, inbox.data(), sizeof reply);
    if (reply.kind == REPLY_TERMINATED) {
        _exit(EXIT_TERMINATED);
    }
    const char* data = inbox.data() + sizeof reply;
    W received = static_cast<W>(n - static_cast<long>(sizeof reply));
    if (reply.kind != REPLY_RESULT || reply.length != received) {
        connection_lost();
    }
    if (reply.result != E_OK) {
        return reply.result;
    }
    switch (number) {
        case fn::rcv_mbf:
        case fn::prcv_mbf:
        case fn::trcv_mbf:
            std::memcpy(address(args[0]), data, static_cast<std::size_t>(received));
            *static_cast<W*>(address(args[1])) = reply.value;
            break;
        case fn::get_tid:
        case fn::can_wup:
            *static_cast<W*>(address(args[0])) = reply.value;
            break;
        case fn::ref_tsk:
            std::memcpy(address(args[0]), data, static_cast<std::size_t>(received));
            break;
        case fn::dbg_puts:
            show(static_cast<const char*>(body), static_cast<std::size_t>(length));
            break;
        case fn::ext_tsk:
        case fn::exd_tsk:
            _exit(0);
        default:
            break;
    }
    return reply.result;
}

long elapsed_ms(const timespec& since) {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Runs `host_kernel --dir DIR start --quiet` and waits for it: it succeeds once a kernel
// listens, or at once when another starter holds the lock. False when the program cannot
// be run or fails; it has said why, and trying again would only say so again.
bool start_kernel(const Paths& paths) {
    const char* program = std::getenv(PROGRAM_ENV);
    if (program == nullptr || *program == '\0') {
        program = HOST_KERNEL_PROGRAM;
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
    int err = posix_spawn(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        say(std::string(program) + ": " + std::strerror(err));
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

}  // namespace

ID connect_task() {
    disconnect_task();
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
            if (now - last_start >= RESTART_INTERVAL_MS) {
                last_start = now;
                if (!start_kernel(paths)) {
                    say("no kernel could be started for " + paths.socket);
                    return E_SYS;
                }
            } else {
                usleep(2000);  // another task's starter holds the lock and is about to listen
            }
            continue;
        }
        if (fd < 0) {
            say(paths.socket + ": " + std::strerror(-fd));
            return E_SYS;
        }

        uid_t uid = 0;
        pid_t pid = 0;
        if (!peer_credentials(fd, &uid, &pid) || uid != geteuid()) {
            close(fd);
            say(paths.socket + ": the kernel belongs to another user");
            return kernlib::E_OACV;
        }
        Hello hi = {PROTOCOL_MAGIC, PROTOCOL_VERSION, ROLE_TASK, 0};
        Welcome welcome = {};
        bool truncated = false;
        long n = send_packet(fd, &hi, sizeof hi, nullptr, 0);
        if (n == 0) {
            n = receive_packet(fd, &welcome, sizeof welcome, &truncated);
        }
        if (n != long{sizeof welcome} || welcome.magic != PROTOCOL_MAGIC) {
            close(fd);
            // A kernel that was just leaving (stopped, or idle for too long): try again.
            if (n == 0 || n == -ECONNRESET || n == -EPIPE) {
                continue;
            }
            say("the kernel did not answer");
            return E_SYS;
        }
        if (welcome.result != E_OK) {
            close(fd);
            say(welcome.result == kernlib::E_OACV ? "the kernel refused this user"
                                                  : "the kernel has no room for another task");
            return welcome.result;
        }
        link_fd = fd;
        inbox.resize(MAX_REPLY_PACKET);
        spin_ns = long{spin_microseconds(TASK_SPIN_ENV)} * 1000;
        platform::install_kernel_backend(backend);
        return welcome.task;
    }
}

void disconnect_task() {
    if (link_fd >= 0) {
        close(link_fd);
        link_fd = -1;
        platform::install_kernel_backend(nullptr);
    }
}

}  // namespace host_kernel
