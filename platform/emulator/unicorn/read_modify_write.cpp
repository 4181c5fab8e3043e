#include "unicorn/read_modify_write.h"

namespace emulator {
namespace {

constexpr unsigned MAX_PREFIXES = 4;

bool prefix(std::uint8_t b) {
    switch (b) {
        case 0x26:  // segments
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:  // operand size
        case 0x67:  // address size
        case 0xF0:  // lock
            return true;
        default:
            return false;
    }
}

// The modrm byte's operation field, when the operand is in memory.
int memory_operation(const std::uint8_t* code, std::size_t size, std::size_t at) {
    if (at >= size || (code[at] >> 6) == 3) {
        return -1;
    }
    return (code[at] >> 3) & 7;
}

bool one_byte(const std::uint8_t* code, std::size_t size, std::size_t at) {
    std::uint8_t op = code[at];
    int field = memory_operation(code, size, at + 1);
    if (field < 0) {
        return false;
    }
    // add, or, adc, sbb, and, sub, xor with the memory operand as the destination.
    if (op < 0x38 && (op & 7) <= 1) {
        return true;
    }
    switch (op) {
        case 0x80:  // the same with an immediate; 7 is cmp
        case 0x81:
        case 0x83:
            return field != 7;
        case 0x86:  // xchg
        case 0x87:
        case 0xC0:  // shifts and rotates
        case 0xC1:
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3:
            return true;
        case 0xF6:  // not, neg
        case 0xF7:
            return field == 2 || field == 3;
        case 0xFE:  // inc, dec
        case 0xFF:
            return field == 0 || field == 1;
        default:
            return false;
    }
}

bool two_byte(const std::uint8_t* code, std::size_t size, std::size_t at) {
    if (at + 1 >= size) {
        return false;
    }
    std::uint8_t op = code[at + 1];
    int field = memory_operation(code, size, at + 2);
    if (field < 0) {
        return false;
    }
    switch (op) {
        case 0xA4:  // shld
        case 0xA5:
        case 0xAC:  // shrd
        case 0xAD:
        case 0xAB:  // bts, btr, btc
        case 0xB3:
        case 0xBB:
        case 0xB0:  // cmpxchg
        case 0xB1:
        case 0xC0:  // xadd
        case 0xC1:
            return true;
        case 0xBA:  // bt, bts, btr, btc with an immediate; 4 is bt
            return field >= 5;
        case 0xC7:  // cmpxchg8b
            return field == 1;
        default:
            return false;
    }
}

}  // namespace

bool reads_and_writes_memory(const std::uint8_t* code, std::size_t size) {
    std::size_t at = 0;
    while (at < size && at < MAX_PREFIXES && prefix(code[at])) {
        ++at;
    }
    if (at >= size) {
        return false;
    }
    return code[at] == 0x0F ? two_byte(code, size, at) : one_byte(code, size, at);
}

}  // namespace emulator
