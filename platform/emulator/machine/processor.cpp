/*
 * Gathers the bytes around an instruction for a fault message and, for a far call or jump through
 * memory, the selector it names. code_bytes reads the program's memory through the processor,
 * far_pointer_address decodes those bytes and works out the operand's address from the registers,
 * and the selector is then read from there. What cannot be read or decoded is left out and not
 * reported as an error.
 */
#include "machine/processor.h"

namespace emulator {
namespace {

// Opcode, ModRM and scale-index-base bytes and a 32-bit displacement: 1 + 1 + 1 + 4.
constexpr unsigned MAX_INSTRUCTION_BYTES = 7;

constexpr std::uint8_t GROUP_5 = 0xFF;
constexpr unsigned NO_BASE = 5;   // with mod 0: a 32-bit displacement alone
constexpr unsigned WITH_SIB = 4;  // rm: a scale-index-base byte follows
constexpr unsigned NO_INDEX = 4;

std::uint32_t displacement(const std::vector<std::uint8_t>& code, std::size_t at, unsigned size) {
    if (size == 1) {
        // Sign-extended, so that the caller's wrapping addition can subtract: 0xF8 becomes
        // 0xFFFFFFF8, which is -8.
        return static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<std::int8_t>(code[at])));
    }
    return code[at] | code[at + 1] << 8 | code[at + 2] << 16 |
           static_cast<std::uint32_t>(code[at + 3]) << 24;
}

// The address of the far pointer of lcall/ljmp m16:32 (ff /3, ff /5) with 32-bit
// addressing and no prefix; nothing for another instruction.
std::optional<std::uint32_t> far_pointer_address(Processor& cpu,
                                                 const std::vector<std::uint8_t>& code) {
    if (code.size() < 2 || code[0] != GROUP_5) {
        return std::nullopt;
    }
    unsigned mod = code[1] >> 6;
    unsigned reg = (code[1] >> 3) & 7;
    unsigned rm = code[1] & 7;
    if (mod == 3 || (reg != 3 && reg != 5)) {
        return std::nullopt;
    }
    std::size_t next = 2;
    std::uint32_t address = 0;
    bool base_register = true;
    unsigned base = rm;
    if (rm == WITH_SIB) {
        if (code.size() < 3) {
            return std::nullopt;
        }
        // In ff 1c 85 this byte is 0x85: scale 4, index 0, base 5. With mod 0 that means EAX * 4
        // plus a displacement, without a base register.
        std::uint8_t sib = code[2];
        next = 3;
        unsigned index = (sib >> 3) & 7;
        base = sib & 7;
        if (index != NO_INDEX) {
            address += cpu.general_register(index) << (sib >> 6);
        }
        if (base == NO_BASE && mod == 0) {
            base_register = false;
            mod = 2;  // a 32-bit displacement follows
        }
    } else if (rm == NO_BASE && mod == 0) {
        base_register = false;
        mod = 2;
    }
    if (base_register) {
        address += cpu.general_register(base);
    }
    unsigned size = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (code.size() < next + size) {
        return std::nullopt;
    }
    if (size > 0) {
        address += displacement(code, next, size);
    }
    return address;
}

}  // namespace

CodeBytes code_bytes(Processor& cpu, std::uint32_t eip) {
    CodeBytes code;
    // Byte by byte, so that an instruction at the edge of readable memory still yields the bytes
    // before the edge.
    for (unsigned i = 0; i < MAX_INSTRUCTION_BYTES; ++i) {
        std::uint8_t b;
        if (!cpu.read(eip + i, &b, 1)) {
            break;
        }
        code.at.push_back(b);
    }
    std::uint8_t before[2];
    if (eip >= 2 && cpu.read(eip - 2, before, 2)) {
        code.before.assign(before, before + 2);
    }
    if (std::optional<std::uint32_t> pointer = far_pointer_address(cpu, code.at)) {
        std::uint16_t selector = 0;
        // The 32-bit offset comes first in an m16:32 pointer, the selector behind it.
        if (cpu.read(*pointer + 4, &selector, sizeof selector)) {
            code.far_selector = selector;
        }
    }
    return code;
}

}  // namespace emulator
