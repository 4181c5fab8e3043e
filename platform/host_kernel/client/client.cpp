#include "host_kernel/client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_delivery.h"
#include "call_words.h"
#include "host_kernel/kernel_program.h"
#include "host_kernel/region.h"
#include "host_kernel/socket_dir.h"
#include "host_kernel/spin.h"
#include "host_kernel/transport.h"
#include "platform_gate.h"

extern char** environ;

namespace host_kernel {

namespace {

using kernlib::E_MACV;
using kernlib::E_OK;
using kernlib::E_SYS;

// The connection: the socket (kept for liveness: the kernel sees this task's death on it),
// the two regions and the doorbell.
struct Link {
    int socket = -1;
    int doorbell = -1;
    CallArea* call = nullptr;
    const ReplyArea* reply = nullptr;
    Word32 kernel_tid = 0;  // in the state word while the kernel serves us
    Word32 sequence = 0;
};
Link link;
SpinPolicy* spin = nullptr;
std::string task_name;  // empty: this process's argv[0]

constexpr long CONNECT_TIMEOUT_MS = 10000;
constexpr long RESTART_INTERVAL_MS = 200;
constexpr int PASSED_FDS = 3;  // call area, reply area, doorbell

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

// The kernel has let this task go, or has gone.
[[noreturn]] void link_ended() {
    if (load_acquire(link.reply->state) == STATE_CLOSED &&
        load_acquire(link.reply->ended) == ENDED_TERMINATED) {
        _exit(EXIT_TERMINATED);
    }
    connection_lost();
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

// Copies the bytes of a call from the caller's memory. An address range that is not
// readable gives false instead of a fault: process_vm_readv checks it, and the pages it
// found readable are remembered, so that the next copies from them are plain memcpy
// (a page unmapped after that faults like any use of freed memory).
class CallerBytes {
  public:
    bool copy(char* to, const void* from, std::size_t size) {
        auto lo = reinterpret_cast<std::uintptr_t>(from);
        if (lo + size < lo) {
            return false;
        }
        for (const Range& r : known_) {
            if (r.lo <= lo && lo + size <= r.hi) {
                std::memcpy(to, from, size);
                return true;
            }
        }
        iovec local = {to, size};
        iovec remote = {const_cast<void*>(from), size};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
            return false;
        }
        std::uintptr_t page = 4096;
        known_[next_] = {lo & ~(page - 1), (lo + size + page - 1) & ~(page - 1)};
        next_ = (next_ + 1) % KNOWN;
        return true;
    }
    void forget() {
        for (Range& r : known_) {
            r = {};
        }
    }

  private:
    struct Range {
        std::uintptr_t lo = 0;
        std::uintptr_t hi = 0;
    };
    static constexpr int KNOWN = 8;
    Range known_[KNOWN];
    int next_ = 0;
};
CallerBytes caller_bytes;

void ring_doorbell() {
    std::uint64_t one = 1;
    // A full counter means the kernel has a ring waiting already; a closed kernel side is
    // found on the state word.
    if (write(link.doorbell, &one, sizeof one) < 0) {
    }
}

bool served(Word32 state) {
    return state != STATE_CLOSED && (state & STATE_TID_MASK) == link.kernel_tid;
}

// Waits for the answer to the call just posted: spins while that pays, else sleeps on the
// state word until the kernel wakes us or its state says it has let us go or died.
void wait_for_answer(Word32 cpu) {
    // On the kernel's CPU a spin would only keep the CPU from it.
    bool spins = spin->enabled() && (cpu == NO_CPU || load_acquire(link.reply->cpu) != cpu);
    std::int64_t begun = spins ? monotonic_ns() : 0;
    std::int64_t budget = spins ? spin->budget(begun) : 0;
    bool caught = false;
    if (budget > 0) {
        std::int64_t until = begun + budget;
        for (int round = 0;; ++round) {
            if (load_acquire(link.reply->answered) == link.sequence) {
                caught = true;
                break;
            }
            if (!served(load_acquire(link.reply->state))) {
                link_ended();
            }
            __builtin_ia32_pause();
            if ((round & 15) == 15 && monotonic_ns() >= until) {
                break;
            }
        }
    }
    while (!caught && load_acquire(link.reply->answered) != link.sequence) {
        store_release(link.call->sleeping, 1);
        full_fence();
        Word32 state = load_acquire(link.reply->state);
        if (!served(state)) {
            link_ended();
        }
        // Sleep on the word as the previous answer left it, not as it was read: the kernel
        // flips the toggle after it writes an answer's number, so a flip that lands late
        // (this task already saw the number and posted again) would otherwise be taken for
        // the state before this answer, and this answer's flip would bring the word back
        // to the value slept on. Read before the previous flip, the wait returns at once.
        Word32 expected = (state & ~STATE_ANSWER_TOGGLE) | toggle_after(link.sequence - 1);
        if (load_acquire(link.reply->answered) != link.sequence) {
            futex_wait(&link.reply->state, expected);
        }
        store_release(link.call->sleeping, 0);
    }
    if (spins) {
        std::int64_t now = monotonic_ns();
        spin->record(now, now - begun, caught);
    }
}

int backend(int number, int* args) {
    CallHeader header = {};
    header.number = number;
    int words = kernlib::service_call_words(number);
    header.word_count = words < 0 ? 0 : words;
    for (int i = 0; i < header.word_count; ++i) {
        header.words[i] = args[i];
    }
    Outgoing out = describe_call(number, args);
    if (out.refused != E_OK) {
        return out.refused;
    }
    const void* body = out.body;
    W length = out.length;
    header.length = length;
    if (!served(load_acquire(link.reply->state))) {
        link_ended();
    }
    std::size_t body_size =
        length > 0 && length <= MAX_MESSAGE ? static_cast<std::size_t>(length) : 0;
    if (body_size > 0 && !caller_bytes.copy(link.call->data, body, body_size)) {
        return E_MACV;  // the message or packet address is not readable
    }
    std::memcpy(&link.call->header, &header, sizeof header);

    // Post, then ring unless the kernel polls for it (the fence pairs with the kernel's
    // between clearing `watching` and looking at `posted` a last time).
    Word32 cpu = current_cpu();
    store_release(link.call->cpu, cpu);
    store_release(link.call->posted, ++link.sequence);
    full_fence();
    if (load_acquire(link.reply->watching) == 0) {
        ring_doorbell();
    }
    wait_for_answer(cpu);

    ReplyHeader reply = {};
    std::memcpy(&reply, &link.reply->header, sizeof reply);
    if (reply.kind != REPLY_RESULT || reply.length < 0 || reply.length > MAX_MESSAGE) {
        connection_lost();
    }
    const char* data = link.reply->data;
    W received = reply.length;
    if (reply.result != E_OK) {
        return reply.result;
    }
    store_answer(number, args, reply.value, data, received);
    call_words::Properties call = call_words::kernel_properties(number);
    if (call.writes_console) {
        show(static_cast<const char*>(body), static_cast<std::size_t>(length));
    } else if (call.ends_task) {
        _exit(0);
    }
    return reply.result;
}

// Maps what came with the Welcome; false when it is not what the kernel sends.
bool attach(int socket, const int* fds, int count) {
    if (count != PASSED_FDS) {
        return false;
    }
    void* call = mmap(nullptr, CALL_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    void* reply = mmap(nullptr, REPLY_AREA_SIZE, PROT_READ, MAP_SHARED, fds[1], 0);
    close(fds[0]);
    close(fds[1]);
    if (call == MAP_FAILED || reply == MAP_FAILED) {
        if (call != MAP_FAILED) {
            munmap(call, CALL_AREA_SIZE);
        }
        if (reply != MAP_FAILED) {
            munmap(reply, REPLY_AREA_SIZE);
        }
        close(fds[2]);
        return false;
    }
    link.socket = socket;
    link.doorbell = fds[2];
    link.call = static_cast<CallArea*>(call);
    link.reply = static_cast<const ReplyArea*>(reply);
    Word32 state = load_acquire(link.reply->state);
    link.kernel_tid = state & STATE_TID_MASK;
    link.sequence = load_acquire(link.call->posted);
    return (state & STATE_WAITERS) != 0 && link.kernel_tid != 0;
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

std::string last_part(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The name for the Hello: as named, else this process's argv[0] (glibc keeps its last
// part), else, when argv[0] is empty, the kernel's name of the executable.
std::string program_name() {
    if (!task_name.empty()) {
        return task_name;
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
    std::string name(comm, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

void fill_name(Hello& hi) {
    std::string name = program_name();
    std::memcpy(hi.name, name.data(), std::min(name.size(), sizeof hi.name - 1));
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

// The Hello on the connected socket fd, the Welcome and its regions, the backend
// installed; fd is the link's from then on, or closed.
Greeting greet(int fd, const Paths& paths) {
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peer_credentials(fd, &uid, &pid) || uid != geteuid()) {
        close(fd);
        say(paths.socket + ": the kernel belongs to another user");
        return {kernlib::E_OACV};
    }
    Hello hi = {PROTOCOL_MAGIC, PROTOCOL_VERSION, ROLE_TASK, 0, {}};
    fill_name(hi);
    Welcome welcome = {};
    bool truncated = false;
    int fds[PASSED_FDS] = {-1, -1, -1};
    int fd_count = 0;
    long n = send_packet(fd, &hi, sizeof hi, nullptr, 0);
    if (n == 0) {
        n = receive_packet_with_fds(fd, &welcome, sizeof welcome, &truncated, fds, PASSED_FDS,
                                    &fd_count);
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
    if (!attach(fd, fds, fd_count)) {
        if (link.call != nullptr) {
            disconnect_task();  // closes the socket too
        } else {
            close(fd);
        }
        say("the kernel's call regions cannot be used");
        return {E_SYS};
    }
    static SpinPolicy policy(spin_microseconds(TASK_SPIN_ENV));
    policy = SpinPolicy(spin_microseconds(TASK_SPIN_ENV));
    spin = &policy;
    caller_bytes.forget();
    platform::install_kernel_backend(backend);
    return {welcome.task};
}

}  // namespace

void name_task_after(const char* argv0) { task_name = argv0 != nullptr ? last_part(argv0) : ""; }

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
        Greeting greeting = greet(fd, paths);
        if (!greeting.again) {
            return greeting.result;
        }
    }
}

void disconnect_task() {
    if (link.call != nullptr) {
        munmap(link.call, CALL_AREA_SIZE);
        munmap(const_cast<ReplyArea*>(link.reply), REPLY_AREA_SIZE);
        close(link.doorbell);
        close(link.socket);
        link = Link{};
        platform::install_kernel_backend(nullptr);
    }
}

}  // namespace host_kernel
