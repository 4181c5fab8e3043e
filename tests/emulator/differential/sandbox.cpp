/*
 * Runs one piece of code twice from the same image and puts what differs into words. Natively, a
 * forked child maps the image at its fixed addresses, replaces the gate calls with ud2 and jumps
 * in; its signal handler answers a gate call and resumes, or sends a report, the stored registers
 * and the window through a pipe. The emulated run leaves its results at the same addresses in this
 * process, where they are read directly. Both fill a Run, with faults as the loader words them, so
 * that the comparison can work on plain strings.
 */
#include "sandbox.h"

#include <cpuid.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "faults/faults.h"
#include "libc/lowlib_calls.h"
#include "machine/backend.h"
#include "machine/guest_layout.h"
#include "machine/machine.h"
#include "machine/program_image.h"
#include "machine/system_page.h"

namespace differential {
namespace {

constexpr std::uint8_t INT3 = 0xCC;
constexpr std::uint8_t UD2[] = {0x0F, 0x0B};
constexpr std::uint8_t DIRECT_FAR_CALL = 0x9A;
// Where the epilogue keeps its stack and the _exit call's argument word.
constexpr std::uint32_t RESULTS_STACK = RESULTS + 0x800;
constexpr std::uint32_t EXIT_STATUS_WORD = RESULTS + sizeof(Registers);
constexpr std::uint32_t CODE_BYTES_SHOWN = 7;
constexpr unsigned NATIVE_SECONDS = 10;
constexpr std::uint32_t ALIGNMENT_CHECK = 17;

void* host(std::uint32_t address) { return reinterpret_cast<void*>(std::uintptr_t{address}); }

std::uint32_t code_address(const Sandbox& sandbox) {
    return sandbox.code_in_window ? WINDOW : CODE;
}

// The program's file: the code's segment filled with int3 behind the code, then the
// results page and the window.
emulator::ProgramImage make_image(const Sandbox& sandbox, const Assembled& code) {
    emulator::ProgramImage image;
    image.file.assign(CODE_SIZE + RESULTS_SIZE + WINDOW_SIZE, 0);
    // Running past the code's end, or jumping elsewhere into this segment, stops at a breakpoint.
    // With the code in the window the whole segment is int3.
    std::memset(image.file.data(), INT3, CODE_SIZE);
    std::uint8_t* window = image.file.data() + CODE_SIZE + RESULTS_SIZE;
    std::memcpy(window, sandbox.window.data(),
                std::min<std::size_t>(sandbox.window.size(), WINDOW_SIZE));
    std::uint8_t* at = sandbox.code_in_window ? window : image.file.data();
    // Overwrites the window's first bytes when the code runs there. The size is not checked here;
    // assemble_sandbox has turned down code that is too long.
    std::memcpy(at, code.code.data(), code.code.size());
    image.entry = code_address(sandbox);
    image.segments.push_back({CODE, CODE_SIZE, 0, CODE_SIZE, false, true});
    image.segments.push_back({RESULTS, RESULTS_SIZE + WINDOW_SIZE, CODE_SIZE,
                              RESULTS_SIZE + WINDOW_SIZE, true, sandbox.code_in_window});
    return image;
}

// What the native child reports through its pipe, followed by the results page's
// registers and the window.
struct Report {
    std::uint32_t ended;
    std::uint32_t signal;
    std::uint32_t vector;
    std::uint32_t error_code;
    std::uint32_t cr2;
    std::uint32_t eip;
    std::uint32_t code_size;
    std::uint8_t code[CODE_BYTES_SHOWN];
    std::uint8_t before_size;
    std::uint8_t before[2];
};

// The child's state, for its signal handler.
struct Child {
    int report_fd;
    std::uint32_t code_start;
    const GateSite* sites;
    std::size_t site_count;
    std::uint8_t original[64][8];  // the first bytes of each gate call, before ud2
};
Child child;

// True when size bytes from address lie in one mapped range; results and window count as one, the
// gap behind the code as outside. Comparing address - start with length - size avoids a sum that
// could wrap, and needs size to be no larger than the range.
bool readable(std::uint32_t address, std::uint32_t size) {
    auto inside = [&](std::uint32_t start, std::uint32_t length) {
        return address >= start && address - start <= length - size;
    };
    return inside(CODE, CODE_SIZE) || inside(RESULTS, RESULTS_SIZE + WINDOW_SIZE);
}

// Called from the signal handler, so it keeps to write and _exit, which may be used there. A short
// write goes on with the rest; a failure other than EINTR ends the child with status 1, and the
// parent finds too few bytes.
void write_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(child.report_fd, p, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            _exit(1);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void report(const Report& r) {
    // The window as the code left it, without the stand-ins for its gate calls.
    if (child.code_start == WINDOW) {
        for (std::size_t i = 0; i < child.site_count; ++i) {
            std::memcpy(host(WINDOW + child.sites[i].offset), child.original[i], sizeof UD2);
        }
    }
    // The parent splits the bytes in this order and by these sizes, so both ends have to change
    // together.
    write_all(&r, sizeof r);
    write_all(host(RESULTS), sizeof(Registers));
    write_all(host(WINDOW), WINDOW_SIZE);
    _exit(0);
}

// A gate call at a listed site: carried out as the real OS's gate does it.
bool gate_call(greg_t* g, std::uint32_t eip) {
    for (std::size_t i = 0; i < child.site_count; ++i) {
        // The processor leaves EIP at the ud2 itself, which is the start of the replaced call. A
        // ud2 of the code's own matches no site and becomes a reported fault.
        if (child.code_start + child.sites[i].offset != eip) {
            continue;
        }
        const std::uint8_t* bytes = child.original[i];
        std::uint16_t selector = 0;
        // 9a, four bytes of offset, two of selector: the selector is in bytes 5 and 6, low byte
        // first.
        if (bytes[0] == DIRECT_FAR_CALL) {
            selector = static_cast<std::uint16_t>(bytes[5] | bytes[6] << 8);
        } else {
            // lcall *address: ff 1d and the address.
            std::uint32_t pointer = 0;
            std::memcpy(&pointer, bytes + 2, sizeof pointer);
            if (!readable(pointer, 6)) {
                return false;
            }
            std::memcpy(&selector, host(pointer + 4), sizeof selector);
        }
        bool kernel = selector == emulator::KERNEL_GATE_SELECTOR;
        if (!kernel && selector != emulator::LOWLIB_GATE_SELECTOR) {
            return false;
        }
        auto number = static_cast<std::uint32_t>(g[REG_EAX]);
        if (!kernel && number == static_cast<std::uint32_t>(libc::lowlib_fn::exit)) {
            Report r = {};
            r.ended = 1;
            report(r);
        }
        // Returning from the handler puts the changed context back: the code resumes behind the
        // whole call, not behind the two bytes of ud2.
        g[REG_EAX] = static_cast<greg_t>(sandbox_call_result(kernel, number));
        g[REG_EIP] = static_cast<greg_t>(eip + child.sites[i].length);
        return true;
    }
    return false;
}

void on_signal(int signal, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* g = uc->uc_mcontext.gregs;
    auto eip = static_cast<std::uint32_t>(g[REG_EIP]);
    if (signal == SIGILL && gate_call(g, eip)) {
        return;
    }
    Report r = {};
    r.signal = static_cast<std::uint32_t>(signal);
    r.vector = static_cast<std::uint32_t>(g[REG_TRAPNO]);
    r.error_code = static_cast<std::uint32_t>(g[REG_ERR]);
    r.cr2 = static_cast<std::uint32_t>(uc->uc_mcontext.cr2);
    r.eip = eip;
    // The longest readable run of up to 7 bytes: with EIP 3 bytes before the window's end, sizes 7
    // to 4 are refused and 3 bytes are sent.
    for (std::uint32_t n = CODE_BYTES_SHOWN; n > 0; --n) {
        if (readable(eip, n)) {
            std::memcpy(r.code, host(eip), n);
            r.code_size = n;
            break;
        }
    }
    if (eip >= 2 && readable(eip - 2, 2)) {
        std::memcpy(r.before, host(eip - 2), 2);
        r.before_size = 2;
    }
    report(r);
}

// Maps without replacing anything already there. A kernel that does not know the flag takes the
// address as a hint, hence the comparison of the result. The memory starts writable so that it can
// be filled; run_child sets the final protection.
bool map_fixed(std::uint32_t address, std::uint32_t size, const std::uint8_t* bytes) {
    void* got = mmap(host(address), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != host(address)) {
        return false;
    }
    std::memcpy(got, bytes, size);
    return true;
}

// Runs in the forked child and never returns: a setup that fails exits with status 2, otherwise
// the process ends through report or by a signal that kills it.
[[noreturn]] void run_child(const emulator::ProgramImage& image, const Sandbox& sandbox,
                            const Assembled& code, int fd) {
    child.report_fd = fd;
    child.code_start = code_address(sandbox);
    child.sites = code.gates.data();
    child.site_count = std::min<std::size_t>(code.gates.size(), std::size(child.original));
    const std::uint8_t* file = image.file.data();
    if (!map_fixed(CODE, CODE_SIZE, file) ||
        !map_fixed(RESULTS, RESULTS_SIZE + WINDOW_SIZE, file + CODE_SIZE)) {
        _exit(2);
    }
    // This has to come before the mprotect below, while the code's pages are still writable. The
    // original bytes are kept first, because gate_call decodes the selector from them.
    for (std::size_t i = 0; i < child.site_count; ++i) {
        auto* at = static_cast<std::uint8_t*>(host(child.code_start + code.gates[i].offset));
        std::memcpy(child.original[i], at, std::min<std::uint32_t>(code.gates[i].length, 8));
        std::memcpy(at, UD2, sizeof UD2);
    }
    int data_protection = PROT_READ | PROT_WRITE | (sandbox.code_in_window ? PROT_EXEC : 0);
    if (mprotect(host(CODE), CODE_SIZE, PROT_READ | PROT_EXEC) != 0 ||
        mprotect(host(RESULTS), RESULTS_SIZE + WINDOW_SIZE, data_protection) != 0) {
        _exit(2);
    }
    // The code's ESP is its own: the handler runs on a stack of its own.
    static char handler_stack[1 << 16];
    stack_t alternate = {};
    alternate.ss_sp = handler_stack;
    alternate.ss_size = sizeof handler_stack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGBUS}) {
        sigaction(signal, &action, nullptr);
    }
    // SIGALRM has no handler, so an endless loop kills the child after 10 seconds and the parent
    // gets no report.
    alarm(NATIVE_SECONDS);
    std::uint32_t entry = image.entry;
    // Any register may hold the address, since the prologue sets them all, ESP included.
    asm volatile("jmp *%0" ::"r"(entry));
    __builtin_unreachable();
}

// The emulated counterpart of gate_call: both take the result from sandbox_call_result, so that
// EAX agrees after the call.
int sandbox_kernel_gate(int number, int*) {
    return static_cast<int>(sandbox_call_result(true, static_cast<std::uint32_t>(number)));
}

int sandbox_lowlib_gate(int number, int*) {
    if (number == libc::lowlib_fn::exit) {
        return 0;
    }
    return static_cast<int>(sandbox_call_result(false, static_cast<std::uint32_t>(number)));
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string flag_names(std::uint32_t flags) {
    static const struct {
        std::uint32_t bit;
        const char* name;
    } names[] = {{CF, "CF"}, {PF, "PF"}, {AF, "AF"}, {ZF, "ZF"},
                 {SF, "SF"}, {DF, "DF"}, {OF, "OF"}};
    std::string text;
    for (const auto& n : names) {
        if ((flags & n.bit) != 0) {
            text += text.empty() ? n.name : std::string(" ") + n.name;
        }
    }
    return text;
}

}  // namespace

std::string host_processor() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char vendor[13] = {};
    __cpuid(0, a, b, c, d);
    unsigned highest = a;
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    __cpuid(1, a, b, c, d);
    unsigned family = (a >> 8) & 0xF;
    unsigned model = (a >> 4) & 0xF;
    if (family == 0xF || family == 6) {
        // The extended model is the high digit: for 0x000906EA, family 6, it is 9 in front of 0xE,
        // giving 0x9E, printed as 158.
        model |= ((a >> 16) & 0xF) << 4;
    }
    if (family == 0xF) {
        family += (a >> 20) & 0xFF;
    }
    bool erms = false, fsrm = false;
    if (highest >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        erms = (b & (1u << 9)) != 0;
        fsrm = (d & (1u << 4)) != 0;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s family %u model %u, erms %s, fsrm %s", vendor, family,
                  model, erms ? "yes" : "no", fsrm ? "yes" : "no");
    return text;
}

// The added constant tells the gates apart: 0x7000 gives 0x15100 through the kernel gate and
// 0x15200 through the lowlib gate, so a call taken by the wrong gate shows.
std::uint32_t sandbox_call_result(bool kernel, std::uint32_t number) {
    return number * 3 + (kernel ? 0x100 : 0x200);
}

const char* register_name(unsigned index) {
    static const char* const names[] = {"EAX", "ECX", "EDX", "EBX",   "ESP",
                                        "EBP", "ESI", "EDI", "EFLAGS"};
    return index < std::size(names) ? names[index] : "?";
}

// The movl stores come first because they leave the flags alone, so pushfl still finds those of
// the code. ESP is stored before it is replaced; the code's own may point anywhere, so the flags
// go through a stack in the results page.
std::string Sandbox::epilogue() {
    static const char* const order[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    std::string text;
    for (unsigned i = 0; i < std::size(order); ++i) {
        text += std::string("movl %") + order[i] + ", " + hex(RESULTS + 4 * i) + "\n";
    }
    text +=
        "movl $" + hex(RESULTS_STACK) + ", %esp\npushfl\npopl " + hex(RESULTS + 4 * EFLAGS) + "\n";
    text += "movl $0, " + hex(EXIT_STATUS_WORD) + "\n";
    text += "movl $" + std::to_string(libc::lowlib_fn::exit) + ", %eax\n";
    text += "movl $" + hex(EXIT_STATUS_WORD) + ", %edx\n";
    text += "direct_gate_call " + std::to_string(emulator::LOWLIB_GATE_SELECTOR) + "\n";
    return text;
}

// The flags go in first, through the results page's stack, as movl leaves them unchanged. The mask
// keeps bits such as the trap flag out, and bit 1 is set as it reads on the processor: 0xFFFFFFFF
// becomes 0xCD7. The index table maps this order, with ESP last, back to the places in Registers.
std::string Sandbox::prologue(const Registers& registers) {
    static const char* const order[] = {"eax", "ecx", "edx", "ebx", "ebp", "esi", "edi", "esp"};
    static const unsigned index[] = {0, 1, 2, 3, 5, 6, 7, 4};
    std::string text = "movl $" + hex(RESULTS_STACK) + ", %esp\n";
    text += "pushl $" + hex((registers[EFLAGS] & (STATUS_FLAGS | DF)) | 0x2) + "\npopfl\n";
    for (unsigned i = 0; i < std::size(order); ++i) {
        text += "movl $" + hex(registers[index[i]]) + ", %" + order[i] + "\n";
    }
    return text;
}

// make_image copies the code without a check, so code over 0x2000 bytes in the window, or 0x10000
// in its own segment, is refused here.
std::optional<Assembled> assemble_sandbox(const Sandbox& sandbox, std::string& error) {
    std::optional<Assembled> code = assemble(sandbox.text, error);
    if (code && code->code.size() > (sandbox.code_in_window ? WINDOW_SIZE : CODE_SIZE)) {
        error = "the code does not fit";
        return std::nullopt;
    }
    return code;
}

Run run_native(const Sandbox& sandbox, const Assembled& code) {
    Run run;
    emulator::ProgramImage image = make_image(sandbox, code);
    int fds[2];
    if (pipe(fds) != 0) {
        run.failure = "no pipe";
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_child(image, sandbox, code, fds[1]);
    }
    // With the parent's copy of the write end still open, read would not see the end of the data.
    close(fds[1]);
    std::string bytes;
    char buffer[4096];
    // Read to the end before waitpid: a child blocked on a full pipe could not exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        run.failure = "the native run did not start";
        return run;
    }
    // A child that reported has sent exactly this many bytes. Any other number means a failed
    // setup, the alarm or another early end, and the wait status tells more.
    if (bytes.size() != sizeof(Report) + sizeof(Registers) + WINDOW_SIZE) {
        run.failure =
            WIFSIGNALED(status)
                ? "the native run ended with signal " + std::to_string(WTERMSIG(status)) +
                      " (an endless loop ends with SIGALRM)"
                : "the native run ended with status " + std::to_string(WEXITSTATUS(status));
        return run;
    }
    Report r;
    std::memcpy(&r, bytes.data(), sizeof r);
    std::memcpy(run.registers.data(), bytes.data() + sizeof r, sizeof(Registers));
    run.window.assign(bytes.begin() + sizeof r + sizeof(Registers), bytes.end());
    run.ended = r.ended != 0;
    if (!run.ended && r.signal == SIGBUS && r.vector == ALIGNMENT_CHECK) {
        // Split-lock detection set to fatal: the host's policy, not the processor's result.
        run.refused = true;
        run.registers = {};
        run.fault = "the host refused a locked access across a cache line (SIGBUS)";
    } else if (!run.ended) {
        run.registers = {};
        emulator::CodeBytes code_bytes;
        code_bytes.at.assign(r.code, r.code + r.code_size);
        code_bytes.before.assign(r.before, r.before + r.before_size);
        // The signal's details are worded by the loader's own function, so that the text can be
        // compared with the emulated fault's.
        run.fault = emulator::exception(r.vector, r.error_code, r.cr2, r.eip, code_bytes).message;
    }
    return run;
}

// Loads the image into this process and reads the results at their real addresses while the
// machine still exists. The window is read after a fault too, since stores made before it are
// compared as well.
Run run_emulated(const Sandbox& sandbox, const Assembled& code) {
    Run run;
    emulator::ProgramImage image = make_image(sandbox, code);
    std::string error;
    std::unique_ptr<emulator::Machine> machine =
        emulator::Machine::load(image, {"sandbox"}, {}, {sandbox_kernel_gate, sandbox_lowlib_gate},
                                emulator::Backend::unicorn, error);
    if (!machine) {
        run.failure = "cannot load the sandbox: " + error;
        return run;
    }
    emulator::Outcome outcome = machine->run();
    run.ended = outcome.exited;
    if (run.ended) {
        std::memcpy(run.registers.data(), host(RESULTS), sizeof(Registers));
    } else {
        run.fault = outcome.message;
    }
    const auto* window = static_cast<const std::uint8_t*>(host(WINDOW));
    run.window.assign(window, window + WINDOW_SIZE);
    return run;
}

// Below the page that a store ran into, when both stopped at that write: the bytes that
// the emulator may have written before it faulted.
std::uint32_t partial_store_below(const Run& native, const Run& emulated) {
    constexpr const char* WRITE = "write to unmapped address 0x";
    if (native.ended || emulated.ended || native.fault != emulated.fault ||
        native.fault.rfind(WRITE, 0) != 0) {
        return 0;
    }
    // Parses the digits behind the prefix. A 4-byte store at 0x08062FFE stops at 0x08063000, a
    // page's start; an address inside a page returns 0, which means no allowance.
    std::uint32_t address = static_cast<std::uint32_t>(
        std::stoul(native.fault.substr(std::strlen(WRITE)), nullptr, 16));
    return address % emulator::PAGE_SIZE == 0 ? address : 0;
}

// A harness failure is returned on its own. Otherwise the way of ending comes first, then
// registers and flags if both ended, and the window in either case.
std::string difference(const Run& native, const Run& emulated, std::uint32_t defined_flags,
                       bool limits) {
    if (!native.failure.empty() || !emulated.failure.empty()) {
        return "the harness failed: native: " + native.failure + "; emulated: " + emulated.failure;
    }
    std::string text;
    if (native.ended != emulated.ended) {
        text += native.ended ? "natively it ends, emulated it stops: " + emulated.fault + "\n"
                             : "natively it stops (" + native.fault + "), emulated it ends\n";
    } else if (!native.ended && native.fault != emulated.fault) {
        text += "natively: " + native.fault + "\nemulated: " + emulated.fault + "\n";
    }
    if (native.ended && emulated.ended) {
        for (unsigned i = 0; i < EFLAGS; ++i) {
            if (native.registers[i] != emulated.registers[i]) {
                text += std::string(register_name(i)) + ": native " + hex(native.registers[i]) +
                        ", emulated " + hex(emulated.registers[i]) + "\n";
            }
        }
        // XOR keeps the bits that differ: 0x46 against 0x56 leaves AF, which counts if
        // defined_flags has it.
        std::uint32_t flags = (native.registers[EFLAGS] ^ emulated.registers[EFLAGS]) &
                              defined_flags & (STATUS_FLAGS | DF);
        if (flags != 0) {
            text += "flags " + flag_names(flags) + ": native " + hex(native.registers[EFLAGS]) +
                    ", emulated " + hex(emulated.registers[EFLAGS]) + "\n";
        }
    }
    // Skips up to 15 bytes: for a page at 0x08063000 those from 0x08062FF1 on.
    constexpr std::uint32_t LONGEST_STORE = 16;
    std::uint32_t page = limits ? partial_store_below(native, emulated) : 0;
    unsigned shown = 0;
    for (std::size_t i = 0;
         i < WINDOW_SIZE && i < native.window.size() && i < emulated.window.size(); ++i) {
        std::uint32_t address = WINDOW + static_cast<std::uint32_t>(i);
        if (page != 0 && address < page && page - address < LONGEST_STORE) {
            continue;
        }
        // The count goes on past 8 though the lines stop: with 11 differing bytes, 8 are listed
        // and 3 are given as a number.
        if (native.window[i] != emulated.window[i] && shown++ < 8) {
            char line[80];
            std::snprintf(line, sizeof line, "byte at 0x%08x: native %02x, emulated %02x\n",
                          static_cast<unsigned>(WINDOW + i), native.window[i], emulated.window[i]);
            text += line;
        }
    }
    if (shown > 8) {
        text += std::to_string(shown - 8) + " more bytes differ\n";
    }
    return text;
}

}  // namespace differential
