#include "gdb/gdb_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "gdb/gdb_command.h"
#include "gdb/gdb_packet.h"

namespace emulator::gdb {
namespace {

using Kind = Command::Kind;

const char* const MALFORMED = "E01";
const char* const NOT_THE_PROGRAMS = "E0e";  // as EFAULT
constexpr std::uint32_t MAX_READ = (MAX_PAYLOAD - 1) / 2;
constexpr char INTERRUPT = 0x03;
// How often an interrupt is asked again until the run has taken it.
constexpr int INTERRUPT_REPEAT_MS = 20;
// How long the end of the program waits for gdb to hang up.
constexpr int LINGER_MS = 2000;

// Linux's number and gdb's, for each signal a program can stop or end with here.
constexpr struct {
    int linux_number;
    int protocol_number;
} signals[] = {
    {SIGHUP, 1},  {SIGINT, 2},   {SIGQUIT, 3},  {SIGILL, 4},   {SIGTRAP, 5},
    {SIGABRT, 6}, {SIGFPE, 8},   {SIGKILL, 9},  {SIGBUS, 10},  {SIGSEGV, 11},
    {SIGSYS, 12}, {SIGPIPE, 13}, {SIGALRM, 14}, {SIGTERM, 15},
};
constexpr int UNKNOWN_SIGNAL = 143;  // gdb's

// What the stub offers: its packet size, the target description, and stops at a
// breakpoint reported as such (so that gdb does not move the program counter back).
std::string features() {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", MAX_PAYLOAD);
    return "PacketSize=" + std::string(size) + ";qXfer:features:read+;swbreak+";
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Not SIGPIPE when gdb has gone: the program's end is the loader's to decide.
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class Session {
  public:
    Session(int fd, DebugTarget& target) : fd_(fd), target_(target) {}

    SessionEnd run() {
        for (;;) {
            std::optional<Input> input = receive();
            if (!input) {
                return SessionEnd::disconnected;
            }
            if (input->kind == Input::Kind::bad_packet) {
                if (!write_all(fd_, "-")) {
                    return SessionEnd::disconnected;
                }
                continue;
            }
            if (input->kind == Input::Kind::interrupt) {
                continue;  // the program is stopped already
            }
            if (!write_all(fd_, "+")) {
                return SessionEnd::disconnected;
            }
            if (input->kind == Input::Kind::too_long) {
                // Taken whole, as a malformed request is, however long it was.
                if (!reply(MALFORMED)) {
                    return SessionEnd::disconnected;
                }
                continue;
            }
            if (std::optional<SessionEnd> end = handle(parse_command(input->payload))) {
                return *end;
            }
        }
    }

  private:
    std::optional<Input> receive() {
        for (;;) {
            if (std::optional<Input> input = reader_.next()) {
                return input;
            }
            char bytes[4096];
            ssize_t n = read(fd_, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            reader_.feed({bytes, static_cast<std::size_t>(n)});
        }
    }

    bool reply(std::string_view payload) {
        connected_ = connected_ && write_all(fd_, frame(payload));
        return connected_;
    }

    static std::string hex_byte(int value) {
        char text[3];
        std::snprintf(text, sizeof text, "%02x", value & 0xFF);
        return text;
    }

    static std::string stop_reply(const Stop& stop) {
        switch (stop.kind) {
            case Stop::Kind::exited:
                return "W" + hex_byte(stop.value);
            case Stop::Kind::terminated:
                return "X" + hex_byte(protocol_signal(stop.value));
            case Stop::Kind::signal:
                break;
        }
        // swbreak: the program stands at the breakpoint's instruction, not behind it.
        return "T" + hex_byte(protocol_signal(stop.value)) + (stop.breakpoint ? "swbreak:;" : "");
    }

    // After the program's end or a detach: gdb acknowledges it and hangs up, and the
    // connection is kept until then (or for a while of silence) so that the end reaches it
    // whole.
    void linger();
    std::optional<SessionEnd> handle(const Command& c);
    // The answers to g, G, p and P.
    std::string registers_reply(const Command& c);
    // c, s and their kin: the run, then its stop told.
    std::optional<SessionEnd> run_reply(const Command& c);
    std::string read_memory(const Command& c);
    std::string read_features(const Command& c);
    // The run, with 0x03 from gdb watched meanwhile.
    Stop resume(bool step, int signal);
    // What the watcher of a run does until wake_fd is readable: each 0x03 interrupts the
    // target, the rest is held for after the run; lost is set when gdb has gone.
    void watch(int wake_fd, std::string& held, bool& lost);
    // One read of what gdb sent during a run: whether it asks for an interrupt (or went).
    bool take_during_run(std::string& held, bool& lost);

    int fd_;
    DebugTarget& target_;
    PacketReader reader_;
    bool connected_ = true;
    // The program stands at its first instruction as if stopped there by a breakpoint.
    Stop last_ = {Stop::Kind::signal, SIGTRAP};
};

std::optional<SessionEnd> Session::handle(const Command& c) {
    auto done = [&](bool sent) -> std::optional<SessionEnd> {
        if (!sent) {
            return SessionEnd::disconnected;
        }
        return std::nullopt;
    };
    switch (c.kind) {
        case Kind::unsupported:
            return done(reply(""));
        case Kind::malformed:
            return done(reply(MALFORMED));
        case Kind::halt_reason:
            return done(reply(stop_reply(last_)));
        case Kind::read_registers:
        case Kind::write_registers:
        case Kind::read_register:
        case Kind::write_register:
            return done(reply(registers_reply(c)));
        case Kind::read_memory:
            return done(reply(read_memory(c)));
        case Kind::write_memory: {
            bool written = target_.write_memory(
                c.address, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.length);
            return done(reply(written ? "OK" : NOT_THE_PROGRAMS));
        }
        case Kind::add_breakpoint:
            return done(reply(target_.add_breakpoint(c.address) ? "OK" : NOT_THE_PROGRAMS));
        case Kind::remove_breakpoint:
            target_.remove_breakpoint(c.address);
            return done(reply("OK"));
        case Kind::resume:
            return run_reply(c);
        case Kind::kill:
            return SessionEnd::killed;
        case Kind::detach:
            // gdb acknowledges the OK before it hangs up: closing first would break its pipe.
            if (reply("OK")) {
                linger();
            }
            return SessionEnd::detached;
        case Kind::supported:
            return done(reply(features()));
        case Kind::read_features:
            return done(reply(read_features(c)));
        case Kind::attached:
            return done(reply("0"));  // started for gdb: ending gdb ends it
        case Kind::current_thread:
            return done(reply("QC1"));
        case Kind::first_threads:
            return done(reply("m1"));
        case Kind::next_threads:
            return done(reply("l"));
        case Kind::set_thread:
        case Kind::thread_alive:
            return done(reply("OK"));
    }
    return done(reply(""));
}

std::string Session::registers_reply(const Command& c) {
    RegisterFile file = target_.registers();
    auto* words = reinterpret_cast<const char*>(file.data());
    switch (c.kind) {
        case Kind::read_registers:
            return hex_encode({words, file.size()});
        case Kind::write_registers:
            if (c.bytes.size() > file.size()) {
                return MALFORMED;
            }
            std::copy(c.bytes.begin(), c.bytes.end(), file.begin());
            return target_.set_registers(file) ? "OK" : MALFORMED;
        case Kind::read_register:
            if (c.address >= REGISTER_COUNT) {
                return MALFORMED;
            }
            return hex_encode({words + register_offset(c.address), register_size(c.address)});
        default:  // write_register
            if (c.address >= REGISTER_COUNT || c.bytes.size() != register_size(c.address)) {
                return MALFORMED;
            }
            std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + register_offset(c.address));
            return target_.set_registers(file) ? "OK" : MALFORMED;
    }
}

std::optional<SessionEnd> Session::run_reply(const Command& c) {
    if (c.resume_at) {
        RegisterFile file = target_.registers();
        set_register_word(file, EIP, *c.resume_at);
        target_.set_registers(file);
    }
    Stop stop = resume(c.step, c.signal == 0 ? 0 : linux_signal(c.signal));
    if (!connected_) {
        return SessionEnd::disconnected;
    }
    last_ = stop;
    bool sent = reply(stop_reply(stop));
    if (stop.kind != Stop::Kind::signal) {
        linger();
        return SessionEnd::ended;
    }
    if (!sent) {
        return SessionEnd::disconnected;
    }
    return std::nullopt;
}

void Session::linger() {
    for (;;) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, LINGER_MS) <= 0) {
            return;
        }
        char bytes[256];
        ssize_t n = read(fd_, bytes, sizeof bytes);
        if (n <= 0) {
            return;
        }
        reader_.feed({bytes, static_cast<std::size_t>(n)});
        while (std::optional<Input> input = reader_.next()) {
            // The program is gone: its end is all there is to say.
            if (input->kind == Input::Kind::packet &&
                (!write_all(fd_, "+") || !reply(input->payload == "?" ? stop_reply(last_) : ""))) {
                return;
            }
        }
    }
}

std::string Session::read_memory(const Command& c) {
    if (c.length == 0) {
        return MALFORMED;
    }
    std::string bytes(std::min(c.length, MAX_READ), '\0');
    std::uint32_t got = target_.read_memory(c.address, static_cast<std::uint32_t>(bytes.size()),
                                            reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (got == 0) {
        return NOT_THE_PROGRAMS;
    }
    bytes.resize(got);
    return hex_encode(bytes);
}

std::string Session::read_features(const Command& c) {
    if (c.bytes != "target.xml") {
        return "E00";
    }
    std::string xml = target_description();
    if (c.address >= xml.size()) {
        return "l";
    }
    // Escaping may double every byte of the part sent.
    std::size_t length = std::min<std::size_t>({c.length, xml.size() - c.address, MAX_READ});
    bool last = c.address + length == xml.size();
    return (last ? "l" : "m") + xml.substr(c.address, length);
}

bool Session::take_during_run(std::string& held, bool& lost) {
    char bytes[256];
    ssize_t n = read(fd_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) {
        return false;
    }
    if (n <= 0) {
        lost = true;
        return true;
    }
    bool interrupt = false;
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == INTERRUPT) {
            interrupt = true;
        } else {
            held += bytes[i];
        }
    }
    return interrupt;
}

void Session::watch(int wake_fd, std::string& held, bool& lost) {
    bool interrupted = false;
    for (;;) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd_, POLLIN, 0}};
        int ready = poll(fds, lost ? 1 : 2, interrupted ? INTERRUPT_REPEAT_MS : -1);
        if ((ready < 0 && errno != EINTR) || (fds[0].revents & POLLIN) != 0) {
            return;
        }
        if (!lost && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            interrupted = take_during_run(held, lost) || interrupted;
        }
        // Until the run returns: an interrupt between two parts of a run is not lost.
        if (interrupted) {
            target_.interrupt();
        }
    }
}

Stop Session::resume(bool step, int signal) {
    int wake[2];
    if (pipe(wake) != 0) {
        return target_.resume(step, signal);  // without interrupts
    }
    std::string held;  // what gdb sent meanwhile besides 0x03
    bool lost = false;
    std::thread watcher([&] { watch(wake[0], held, lost); });
    Stop stop = target_.resume(step, signal);
    char one = 'x';
    ssize_t ignored = write(wake[1], &one, 1);
    (void)ignored;
    watcher.join();
    close(wake[0]);
    close(wake[1]);
    reader_.feed(held);
    if (lost) {
        connected_ = false;
    }
    return stop;
}

}  // namespace

SessionEnd serve(int fd, DebugTarget& target) { return Session(fd, target).run(); }

int protocol_signal(int linux_number) {
    for (const auto& s : signals) {
        if (s.linux_number == linux_number) {
            return s.protocol_number;
        }
    }
    return UNKNOWN_SIGNAL;
}

int linux_signal(int protocol_number) {
    for (const auto& s : signals) {
        if (s.protocol_number == protocol_number) {
            return s.linux_number;
        }
    }
    return SIGKILL;
}

}  // namespace emulator::gdb
