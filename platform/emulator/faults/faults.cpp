/*
 * Describes why a program stopped, as a Fault with a message, an exit status, the EIP and the
 * place in the message just behind that EIP. Processor exceptions come in two ways: exception
 * takes a vector with its error code and CR2, sorts out what these tell, and passes the rest to
 * interrupt, which works from the vector and the code bytes alone. Faults are put together by
 * fault_at, whose recorded place located uses later to insert a location, so wording and place
 * have to stay in step.
 */
#include "faults/faults.h"

#include <csignal>
#include <cstdio>

#include "machine/system_page.h"

namespace emulator {
namespace {

// A shell shows a process ended by a signal the same way: SIGILL, 4 on Linux, gives 132.
constexpr int status_of(int signal) { return 128 + signal; }

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string at_eip(std::uint32_t eip) { return " at EIP " + hex(eip); }

// Every fault is made here: the EIP that its message names, and where it names it.
Fault fault_at(std::string message, int status, std::uint32_t eip) {
    // The text is searched for, so eip has to be the very value the message was written with;
    // interrupt passes eip - 2 in both places for int n. Without a match end stays npos, which
    // located takes as nowhere to insert.
    std::size_t at = message.find(at_eip(eip));
    // For "stopped at EIP 0x00001000 without ending with _exit" the match starts at 7 and is 18
    // long, so end is 25, just behind the last digit.
    std::size_t end = at == std::string::npos ? at : at + at_eip(eip).size();
    return {std::move(message), status, eip, end};
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        char two[4];
        // At most a space, two digits and the NUL, which fill the four bytes exactly.
        std::snprintf(two, sizeof two, "%s%02x", text.empty() ? "" : " ", b);
        text += two;
    }
    return text;
}

constexpr std::uint8_t FAR_CALL = 0x9A;  // lcall ptr16:32
constexpr std::uint8_t FAR_JUMP = 0xEA;  // ljmp ptr16:32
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
            return nullptr;
    }
}

// The status follows the kind of exception, while exception_name gives the words; a vector new to
// one switch may need a case in the other. Those without a case here count as SIGSEGV.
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
        case 0x0F:
            // A lone 0F does not tell which two-byte opcode follows, so no instruction is named.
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

constexpr std::uint8_t GROUP_5 = 0xFF;  // ff /3: lcall m16:32, ff /5: ljmp m16:32

// The reg field is bits 3 to 5 and selects the operation within group 5: 0x1d gives 3, a far call,
// and 0x2d gives 5, a far jump.
unsigned modrm_reg(std::uint8_t modrm) { return (modrm >> 3) & 7; }

// ff /3 or ff /5 with a register operand, which the processor refuses.
bool far_transfer_with_register(const std::vector<std::uint8_t>& code) {
    // The top two bits of the second byte are 3 for a register operand. ff d8 matches: d8 is 11
    // 011 000 in binary, so the operand is a register and reg is 3.
    return code.size() >= 2 && code[0] == GROUP_5 && (code[1] >> 6) == 3 &&
           (modrm_reg(code[1]) == 3 || modrm_reg(code[1]) == 5);
}

// A far transfer with an immediate selector or through a pointer in memory: which one,
// and that it is no gate here.
bool far_transfer(const CodeBytes& code, std::string& what) {
    unsigned selector = 0;
    bool call = false;
    // The immediate form holds its selector in bytes 5 and 6, behind the opcode and a four-byte
    // offset, low byte first.
    if (code.at.size() >= 7 && (code.at[0] == FAR_CALL || code.at[0] == FAR_JUMP)) {
        selector = code.at[5] | (code.at[6] << 8);
        call = code.at[0] == FAR_CALL;
    } else if (code.at.size() >= 2 && code.at[0] == GROUP_5 && code.far_selector) {
        // Here the selector lies in the program's memory, not among the code bytes, so it has to
        // come with them in far_selector; without it the transfer is not recognised. far_selector
        // should be set for ff /3 and ff /5 only, as a reg other than 3 is reported as a far jump.
        selector = *code.far_selector;
        call = modrm_reg(code.at[1]) == 3;
    } else {
        return false;
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s through selector 0x%02x, which is not a gate of this loader (0x%02x kernel, "
                  "0x%02x lowlib),",
                  call ? "far call" : "far jump", selector, KERNEL_GATE_SELECTOR,
                  LOWLIB_GATE_SELECTOR);
    // Left alone when false is returned, so interrupt can go on to its next test.
    what = text;
    return true;
}

}  // namespace

// The touched address and the EIP both appear in the message, but only the EIP's place is recorded
// for located.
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
    return fault_at(what + hex(address) + at_eip(eip), status_of(SIGSEGV), eip);
}

Fault invalid_instruction(std::uint32_t eip, const CodeBytes& code) {
    std::string what = "invalid instruction";
    if (!code.at.empty()) {
        what += " (bytes " + bytes_text(code.at) + ")";
    }
    return fault_at(what + at_eip(eip), status_of(SIGILL), eip);
}

Fault interrupt(std::uint32_t number, std::uint32_t eip, const CodeBytes& code) {
    // Whatever number was reported, this code is an invalid instruction. The test comes first, or
    // vector 13 would be explained as a general protection fault.
    if (far_transfer_with_register(code.at)) {
        return invalid_instruction(eip, code);
    }
    // A software interrupt reports EIP behind its instruction.
    if (code.before.size() == 2 && code.before[0] == INT_N && code.before[1] == number) {
        char what[64];
        std::snprintf(what, sizeof what, "software interrupt 0x%02x (int $0x%02x)", number, number);
        // The stepped-back EIP goes into the message and to fault_at alike; if the two differed,
        // the search there would find nothing. For int $0x80 with EIP 0x1002 both are 0x1000.
        return fault_at(what + at_eip(eip - 2), status_of(SIGSEGV), eip - 2);
    }
    if (number == BREAKPOINT && !code.before.empty() && code.before.back() == INT3) {
        return fault_at("breakpoint (int3)" + at_eip(eip - 1), status_of(SIGTRAP), eip - 1);
    }
    std::string what;
    if (number == GENERAL_PROTECTION && far_transfer(code, what)) {
        return fault_at(what + at_eip(eip), status_of(SIGSEGV), eip);
    }
    // Asked for vector 13 only: the same bytes at EIP under another vector do not explain the
    // fault.
    const char* privileged =
        number == GENERAL_PROTECTION ? privileged_instruction(code.at) : nullptr;
    if (privileged != nullptr) {
        return fault_at(std::string("privileged instruction (") + privileged + ")" + at_eip(eip),
                        status_of(SIGSEGV), eip);
    }
    // No particular cause was found in the bytes, so the vector's name has to do, or its number
    // when it has none.
    const char* name = exception_name(number);
    if (name != nullptr) {
        return fault_at(name + at_eip(eip), exception_status(number), eip);
    }
    return fault_at("interrupt " + std::to_string(number) + at_eip(eip), status_of(SIGSEGV), eip);
}

namespace {

// These name the vectors and error code bits that exception needs, in the processor's own
// numbering.
constexpr std::uint32_t INVALID_OPCODE = 6;
constexpr std::uint32_t PAGE_FAULT = 14;
// Error code bits of a page fault.
constexpr std::uint32_t PAGE_PRESENT = 1;
constexpr std::uint32_t PAGE_WRITE = 2;
constexpr std::uint32_t PAGE_FETCH = 16;
// Error code bit of a fault that an interrupt descriptor caused (int n at privilege 3).
constexpr std::uint32_t DESCRIPTOR_IN_IDT = 2;

// Instructions that an emulator carries out at privilege 3 but the processor refuses.
const char* unsupported(const std::vector<std::uint8_t>& code) {
    if (code.empty()) {
        return nullptr;
    }
    switch (code[0]) {
        // E4 to E7 carry the port number in the next byte or use the same opcode pair for output,
        // EC to EF take the port from DX, and 6C to 6F are the string forms. The first byte alone
        // tells input from output.
        case 0xE4:
        case 0xE5:
        case 0xEC:
        case 0xED:
        case 0x6C:
        case 0x6D:
            return "port input (in)";
        case 0xE6:
        case 0xE7:
        case 0xEE:
        case 0xEF:
        case 0x6E:
        case 0x6F:
            return "port output (out)";
        case 0x0F:
            if (code.size() >= 2 && code[1] == 0x05) {
                return "a Linux system call (syscall)";
            }
            if (code.size() >= 2 && code[1] == 0x34) {
                return "a Linux system call (sysenter)";
            }
            return nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

// Takes an exception as the processor reports it, with EIP at the faulting instruction. Page
// faults are settled by the error code alone; then come instructions this loader does not support,
// then int n, then invalid opcodes, and what is left goes to interrupt. cr2 is used for page
// faults only.
Fault exception(std::uint32_t vector, std::uint32_t error_code, std::uint32_t cr2,
                std::uint32_t eip, const CodeBytes& code) {
    if (vector == PAGE_FAULT) {
        // A read has no bit of its own and is what remains. Error code 6 has the write bit but not
        // the present bit, giving "write to unmapped address"; 7 has both, giving "write to
        // read-only address".
        Access access = (error_code & PAGE_FETCH) != 0   ? Access::fetch
                        : (error_code & PAGE_WRITE) != 0 ? Access::write
                                                         : Access::read;
        return memory_fault(access, (error_code & PAGE_PRESENT) == 0, cr2, eip);
    }
    // Both vectors matter: the processor refuses port instructions with 13, but a syscall that is
    // not enabled with 6. This has to precede the general texts below, which would hide the name.
    if (vector == GENERAL_PROTECTION || vector == INVALID_OPCODE) {
        if (const char* name = unsupported(code.at)) {
            return unsupported_instruction(name, eip);
        }
    }
    // An int n that privilege 3 may not use raises vector 13, with eight times its number plus
    // this bit as the error code: int $0x80 gives 0x402. The opcode is checked too, so that other
    // faults with this bit are not taken for it.
    if (vector == GENERAL_PROTECTION && (error_code & DESCRIPTOR_IN_IDT) != 0 &&
        code.at.size() >= 2 && code.at[0] == INT_N) {
        // As an emulator reports it: behind the instruction.
        CodeBytes behind;
        // Only before is filled, as interrupt looks there for int n. For int $0x80 at 0x1000 it
        // gets number 0x80 and EIP 0x1002, and takes the 2 off again for the message.
        behind.before = {code.at[0], code.at[1]};
        return interrupt(code.at[1], eip + 2, behind);
    }
    if (vector == INVALID_OPCODE) {
        // Called directly so that the message shows the code bytes; interrupt would give only the
        // exception's name.
        return invalid_instruction(eip, code);
    }
    return interrupt(vector, eip, code);
}

Fault ended_without_exit(std::uint32_t eip) {
    // The EIP stands in the middle of this message, which is why its end has to be recorded and
    // cannot be taken from the message's length.
    return fault_at("stopped" + at_eip(eip) + " without ending with _exit", status_of(SIGSEGV),
                    eip);
}

Fault unsupported_instruction(const char* name, std::uint32_t eip) {
    return fault_at(std::string(name) + ", which this loader does not support," + at_eip(eip),
                    status_of(SIGSEGV), eip);
}

Fault argument_block_outside(const char* gate, int number, const char* name, std::uint32_t block,
                             std::uint32_t eip) {
    std::string call = std::string(gate) + " call " + std::to_string(number);
    if (name != nullptr) {
        call += std::string(" (") + name + ")";
    }
    // block is written in hex as well, but behind " at " and not " at EIP ", so fault_at finds the
    // EIP even when both have the same value.
    return fault_at(call + at_eip(eip) + ": its argument words at " + hex(block) +
                        " lie outside the program's memory",
                    status_of(SIGSEGV), eip);
}

Fault loader_failure(const std::string& what, std::uint32_t eip) {
    // The loader's own failures get SIGABRT, a status that no fault of the program has here.
    return fault_at(what + at_eip(eip), status_of(SIGABRT), eip);
}

}  // namespace emulator

namespace emulator {

// Gives the message with " in " and where put behind the EIP: with where "main", "stopped at EIP
// 0x00001000 without ending with _exit" becomes "stopped at EIP 0x00001000 in main without ending
// with _exit". An empty where, or a fault without a recorded place, gives the message as it is.
std::string located(const Fault& fault, const std::string& where) {
    if (fault.eip_end == std::string::npos || where.empty()) {
        return fault.message;
    }
    // A copy is changed, so the fault keeps its message and eip_end still fits it, and a second
    // call does not add the location twice.
    std::string message = fault.message;
    return message.insert(fault.eip_end, " in " + where);
}

}  // namespace emulator
