// The program's string copies (rep movs), which the emulator carries out one element and
// one slow store at a time: where they may lie in its code, and when one can be done at
// once on the host memory instead, with the same bytes and registers as the processor's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace emulator {

// Where a rep movs of elements of 1, 2 or 4 bytes would start. Code bytes are searched
// as they are: not every place found is an instruction start.
struct StringCopySite {
    std::uint32_t address;
    std::uint8_t element;
};

// At most limit sites of the code bytes that lie at address, lowest first.
std::vector<StringCopySite> find_string_copies(const std::uint8_t* code, std::uint32_t size,
                                               std::uint32_t address, std::size_t limit);

struct StringCopyRegisters {
    std::uint32_t ecx;
    std::uint32_t esi;
    std::uint32_t edi;
    bool backward;  // the direction flag
};

// The copy as one move of [from, from + size) to [to, to + size), and the registers after.
struct BlockCopy {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t size;
    StringCopyRegisters after;
};

// The move that gives the same bytes as the instruction's elements one after the other;
// nothing when there is nothing to copy, a range wraps past 0xFFFFFFFF, or the ranges
// overlap so that an element would read what an earlier one has written.
std::optional<BlockCopy> plan_string_copy(const StringCopyRegisters& before, std::uint8_t element);

}  // namespace emulator
