#include "unicorn/string_copy.h"

namespace emulator {
namespace {

constexpr std::uint8_t REP = 0xF3;
constexpr std::uint8_t OPERAND_SIZE = 0x66;
constexpr std::uint8_t MOVSB = 0xA4;
constexpr std::uint8_t MOVSD = 0xA5;  // movsw after the operand-size prefix

// The element size of a rep movs starting at code[0], or 0.
std::uint8_t element_at(const std::uint8_t* code, std::uint32_t left) {
    if (left >= 2 && code[0] == REP && code[1] == MOVSB) {
        return 1;
    }
    if (left >= 2 && code[0] == REP && code[1] == MOVSD) {
        return 4;
    }
    if (left >= 3 && code[2] == MOVSD &&
        ((code[0] == OPERAND_SIZE && code[1] == REP) ||
         (code[0] == REP && code[1] == OPERAND_SIZE))) {
        return 2;
    }
    return 0;
}

}  // namespace

std::vector<StringCopySite> find_string_copies(const std::uint8_t* code, std::uint32_t size,
                                               std::uint32_t address, std::size_t limit) {
    std::vector<StringCopySite> sites;
    for (std::uint32_t i = 0; i < size && sites.size() < limit; ++i) {
        std::uint8_t element = element_at(code + i, size - i);
        if (element != 0) {
            sites.push_back({address + i, element});
        }
    }
    return sites;
}

std::optional<BlockCopy> plan_string_copy(const StringCopyRegisters& before, std::uint8_t element) {
    std::uint64_t size = std::uint64_t{before.ecx} * element;
    if (size == 0 || size > 0xFFFFFFFF) {
        return std::nullopt;
    }
    // Backward, ESI and EDI name the last element: the ranges end behind it.
    std::uint64_t from = before.esi;
    std::uint64_t to = before.edi;
    if (before.backward) {
        from = from + element - size;
        to = to + element - size;
        if (from > before.esi || to > before.edi) {
            return std::nullopt;
        }
    }
    if (from + size > std::uint64_t{0xFFFFFFFF} + 1 || to + size > std::uint64_t{0xFFFFFFFF} + 1) {
        return std::nullopt;
    }
    bool overlap = to < from + size && from < to + size;
    // Forward, a destination below the source only writes what has been read; backward,
    // one above it.
    if (overlap && (before.backward ? to < from : to > from)) {
        return std::nullopt;
    }
    auto n = static_cast<std::uint32_t>(size);
    StringCopyRegisters after = before;
    after.ecx = 0;
    after.esi = before.backward ? before.esi - n : before.esi + n;
    after.edi = before.backward ? before.edi - n : before.edi + n;
    return BlockCopy{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), n, after};
}

}  // namespace emulator
