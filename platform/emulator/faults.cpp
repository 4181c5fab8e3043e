/*
 * Turns the ways a program can stop into a Fault: a message naming the cause and the EIP, and an
 * exit status made from a signal. Each function outside the unnamed namespace serves one kind of
 * stop. The one with the most to decide is interrupt, which reads the code bytes around EIP to
 * find a more telling cause than the bare vector. No state is kept between calls.
 */
#include "faults.h"

#include <csignal>
#include <cstdio>

#include "system_page.h"

namespace emulator {
namespace {

// The shell's convention for a process that a signal ended: SIGSEGV, 11 on Linux, gives 139.
constexpr int status_of(int signal) { return 128 + signal; }

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string at_eip(std::uint32_t eip) { return " at EIP " + hex(eip); }

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        // Room for a separating space, two digits and the NUL. The space is left out while text is
        // empty, so the list does not start with one.
        char two[4];
        std::snprintf(two, sizeof two, "%s%02x", text.empty() ? "" : " ", b);
        text += two;
    }
    return text;
}

constexpr std::uint8_t FAR_CALL = 0x9A;  // lcall ptr16:32
constexpr std::uint8_t FAR_JUMP = 0xEA;  // ljmp ptr16:32
// int n is two bytes, the second being the number, and int3 is one byte; interrupt steps EIP back
// by these lengths.
constexpr std::uint8_t INT_N = 0xCD;
constexpr std::uint8_t INT3 = 0xCC;
constexpr std::uint32_t BREAKPOINT = 3;
constexpr std::uint32_t GENERAL_PROTECTION = 13;

// The processor's exceptions by vector, for the ones a program can raise.
const char* exception_name(std::uint32_t vector) {
    switch (vector) {
        case 0:
            return "divide error";
        case 1:
            return "debug exception";
        case 4:
            return "overflow (into)";
        case 5:
            return "bound range exceeded";
        case 6:
            return "invalid instruction";
        case 7:
            return "floating-point unit not available";
        case 8:
            return "double fault";
        case 10:
            return "invalid task state segment";
        case 11:
            return "segment not present";
        case 12:
            return "stack segment fault";
        case 13:
            return "general protection fault";
        case 14:
            return "page fault";
        case 16:
            return "floating-point error";
        case 17:
            return "alignment check";
        case 19:
            return "SIMD floating-point exception";
        default:
            // Null makes interrupt fall back to the bare number.
            return nullptr;
    }
}

// Arithmetic exceptions count as SIGFPE, debug and breakpoint as SIGTRAP, and a vector without a
// case as SIGSEGV, which takes in 13 and 14.
int exception_status(std::uint32_t vector) {
    switch (vector) {
        case 0:
        case 16:
        case 19:
            return status_of(SIGFPE);
        case 1:
        case BREAKPOINT:
            return status_of(SIGTRAP);
        case 6:
            return status_of(SIGILL);
        case 17:
            return status_of(SIGBUS);
        default:
            return status_of(SIGSEGV);
    }
}

// What a general protection fault at privilege 3 comes from most: an instruction that
// only the kernel may execute.
const char* privileged_instruction(const std::vector<std::uint8_t>& code) {
    // Without code bytes there is nothing to go by, and interrupt falls back to the exception's
    // name.
    if (code.empty()) {
        return nullptr;
    }
    switch (code[0]) {
        case 0xF4:
            return "hlt";
        case 0xFA:
            return "cli";
        case 0xFB:
            return "sti";
        // 0F introduces the two-byte opcodes, so the second byte decides, and without it no
        // instruction is named.
        case 0x0F:
            if (code.size() < 2) {
                return nullptr;
            }
            switch (code[1]) {
                case 0x00:
                case 0x01:
                    return "descriptor table load or store";
                case 0x06:
                    return "clts";
                case 0x08:
                case 0x09:
                    return "cache invalidation";
                case 0x20:
                case 0x21:
                case 0x22:
                case 0x23:
                    return "control or debug register move";
                case 0x30:
                    return "wrmsr";
                case 0x32:
                    return "rdmsr";
                default:
                    return nullptr;
            }
        default:
            return nullptr;
    }
}

// A far transfer with an immediate selector: which one, and that it is no gate here.
bool far_transfer(const CodeBytes& code, std::string& what) {
    // The immediate form takes seven bytes: the opcode, four of offset and two of selector. With
    // fewer the selector cannot be read.
    if (code.at.size() < 7 || (code.at[0] != FAR_CALL && code.at[0] != FAR_JUMP)) {
        return false;
    }
    // The selector is stored low byte first: bytes 1b 00 give 0x001b.
    unsigned selector = code.at[5] | (code.at[6] << 8);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s through selector 0x%02x, which is not a gate of this loader (0x%02x kernel, "
                  "0x%02x lowlib),",
                  code.at[0] == FAR_CALL ? "far call" : "far jump", selector, KERNEL_GATE_SELECTOR,
                  LOWLIB_GATE_SELECTOR);
    // Written only on success, so a caller's string is untouched when this returns false.
    what = text;
    return true;
}

}  // namespace

// unmapped tells a missing page from one whose rights forbid the access. address is what the
// program touched, eip the instruction that touched it.
Fault memory_fault(Access access, bool unmapped, std::uint32_t address, std::uint32_t eip) {
    std::string what;
    switch (access) {
        case Access::read:
            what = unmapped ? "read from unmapped address " : "read from unreadable address ";
            break;
        case Access::write:
            what = unmapped ? "write to unmapped address " : "write to read-only address ";
            break;
        case Access::fetch:
            what = unmapped ? "instruction fetch from unmapped address "
                            : "instruction fetch from non-executable address ";
            break;
    }
    return {what + hex(address) + at_eip(eip), status_of(SIGSEGV)};
}

Fault invalid_instruction(std::uint32_t eip, const CodeBytes& code) {
    std::string what = "invalid instruction";
    // Without bytes the parentheses are left out too.
    if (!code.at.empty()) {
        what += " (bytes " + bytes_text(code.at) + ")";
    }
    return {what + at_eip(eip), status_of(SIGILL)};
}

// Goes from the most particular cause to the least: int n and int3 by the bytes before EIP, then,
// for vector 13 only, a far transfer or a privileged instruction by the bytes at EIP, then the
// vector's name, then its number. The software interrupt has to come first: int $0x0d would
// otherwise be reported as a general protection fault.
Fault interrupt(std::uint32_t number, std::uint32_t eip, const CodeBytes& code) {
    // A software interrupt reports EIP behind its instruction.
    if (code.before.size() == 2 && code.before[0] == INT_N && code.before[1] == number) {
        char what[64];
        std::snprintf(what, sizeof what, "software interrupt 0x%02x (int $0x%02x)", number, number);
        // int $0x80 at 0x1000 leaves EIP at 0x1002; taking off its two bytes names 0x1000 again.
        return {what + at_eip(eip - 2), status_of(SIGSEGV)};
    }
    // Only the last byte before EIP counts, so this works with one byte of context or more.
    if (number == BREAKPOINT && !code.before.empty() && code.before.back() == INT3) {
        return {"breakpoint (int3)" + at_eip(eip - 1), status_of(SIGTRAP)};
    }
    std::string what;
    if (number == GENERAL_PROTECTION && far_transfer(code, what)) {
        return {what + at_eip(eip), status_of(SIGSEGV)};
    }
    const char* privileged =
        number == GENERAL_PROTECTION ? privileged_instruction(code.at) : nullptr;
    if (privileged != nullptr) {
        return {std::string("privileged instruction (") + privileged + ")" + at_eip(eip),
                status_of(SIGSEGV)};
    }
    const char* name = exception_name(number);
    if (name != nullptr) {
        return {name + at_eip(eip), exception_status(number)};
    }
    // Reached by vectors that exception_name does not know, such as 15.
    return {"interrupt " + std::to_string(number) + at_eip(eip), status_of(SIGSEGV)};
}

Fault ended_without_exit(std::uint32_t eip) {
    return {"stopped" + at_eip(eip) + " without ending with _exit", status_of(SIGSEGV)};
}

Fault unsupported_instruction(const char* name, std::uint32_t eip) {
    return {std::string(name) + ", which this loader does not support," + at_eip(eip),
            status_of(SIGSEGV)};
}

Fault argument_block_outside(const char* gate, int number, const char* name, std::uint32_t block,
                             std::uint32_t eip) {
    std::string call = std::string(gate) + " call " + std::to_string(number);
    // A null name leaves the call identified by its gate and number.
    if (name != nullptr) {
        call += std::string(" (") + name + ")";
    }
    return {call + at_eip(eip) + ": its argument words at " + hex(block) +
                " lie outside the program's memory",
            status_of(SIGSEGV)};
}

// SIGABRT sets a failure of the loader apart from the program's own faults, none of which uses
// that status here.
Fault loader_failure(const std::string& what, std::uint32_t eip) {
    return {what + at_eip(eip), status_of(SIGABRT)};
}

}  // namespace emulator
