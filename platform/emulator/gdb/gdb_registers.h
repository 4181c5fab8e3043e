// The program's registers as gdb numbers them for i386: the general registers, EIP,
// EFLAGS, the segment registers and the x87 unit, in this order, little-endian, as the
// 'g' packet carries them; and the target description that tells gdb so.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace emulator::gdb {

enum Register : unsigned {
    EAX,
    ECX,
    EDX,
    EBX,
    ESP,
    EBP,
    ESI,
    EDI,
    EIP,
    EFLAGS,
    CS,
    SS,
    DS,
    ES,
    FS,
    GS,
    ST0,
    ST1,
    ST2,
    ST3,
    ST4,
    ST5,
    ST6,
    ST7,
    FCTRL,
    FSTAT,
    FTAG,
    FISEG,
    FIOFF,
    FOSEG,
    FOOFF,
    FOP,
    REGISTER_COUNT
};

constexpr unsigned X87_REGISTER_BYTES = 10;

constexpr unsigned register_size(unsigned n) {
    return n >= ST0 && n <= ST7 ? X87_REGISTER_BYTES : 4;
}

constexpr unsigned register_offset(unsigned n) {
    unsigned offset = 0;
    for (unsigned i = 0; i < n; ++i) {
        offset += register_size(i);
    }
    return offset;
}

constexpr unsigned REGISTER_FILE_BYTES = register_offset(REGISTER_COUNT);
static_assert(REGISTER_FILE_BYTES == 16 * 4 + 8 * 10 + 8 * 4);

// Every register's bytes at register_offset.
using RegisterFile = std::array<std::uint8_t, REGISTER_FILE_BYTES>;

std::uint32_t register_word(const RegisterFile& file, unsigned n);
void set_register_word(RegisterFile& file, unsigned n, std::uint32_t value);

// target.xml: the registers above, by name, size and type.
std::string target_description();

}  // namespace emulator::gdb
