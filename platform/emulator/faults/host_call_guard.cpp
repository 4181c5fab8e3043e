/*
 * Turns a memory fault during a host call into one line on stderr and an exit status.
 * begin_host_call records the call in globals and raises a flag, end_host_call lowers it, and the
 * signal handler reads them, so the pair must bracket the call. The handler builds its text in a
 * buffer on the stack, without allocating.
 */
#include "faults/host_call_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace emulator {
namespace {

// Written and read in the same thread, the handler interrupting the writer.
volatile sig_atomic_t in_call = 0;
const char* volatile call_gate = nullptr;
volatile int call_number = 0;
const char* volatile call_name = nullptr;
volatile std::uint32_t call_eip = 0;
const char* message_prefix = "";

// Only async-signal-safe work from here on.
struct Line {
    // Not NUL-terminated: length alone says how much to write, and text beyond the buffer is
    // dropped.
    char text[256];
    std::size_t length = 0;

    void add(const char* s) {
        while (*s != '\0' && length < sizeof text) {
            text[length++] = *s++;
        }
    }
    void add_hex(std::uint32_t value) {
        char digits[11] = "0x";
        for (int i = 0; i < 8; ++i) {
            digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
        }
        digits[10] = '\0';
        add(digits);
    }
    void add_decimal(int value) {
        char digits[12];
        int n = 0;
        // Negating as unsigned keeps the most negative int defined. Digits come out lowest first:
        // -42 stores '2', then '4', and the last loop reads them backwards.
        unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (value < 0) {
            add("-");
        }
        while (n > 0) {
            char one[2] = {digits[--n], '\0'};
            add(one);
        }
    }
};

void on_fault(int signal, siginfo_t* info, void*) {
    if (in_call == 0) {
        ::signal(signal, SIG_DFL);
        // SA_NODEFER leaves the signal unblocked here, so with the default action restored this
        // ends the process at once.
        raise(signal);
        return;
    }
    Line line;
    line.add(message_prefix);
    line.add(call_gate);
    line.add(" call ");
    line.add_decimal(call_number);
    if (call_name != nullptr) {
        line.add(" (");
        line.add(call_name);
        line.add(")");
    }
    line.add(" at EIP ");
    line.add_hex(call_eip);
    line.add(": the host layer could not access address ");
    line.add_hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
    line.add(", which the call passed\n");
    ssize_t ignored = write(STDERR_FILENO, line.text, line.length);
    (void)ignored;
    // Unlike exit, _exit runs no atexit handlers and flushes no stdio, which a signal handler must
    // not do. A SIGBUS ends with this status too.
    _exit(128 + SIGSEGV);
}

}  // namespace

void begin_host_call(const char* gate, int number, const char* name, std::uint32_t eip) {
    call_gate = gate;
    call_number = number;
    call_name = name;
    call_eip = eip;
    // Raised last, so that the fields are complete before the handler may use them.
    in_call = 1;
}

void end_host_call() { in_call = 0; }

void install_host_call_guard(const char* prefix) {
    message_prefix = prefix;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace emulator
