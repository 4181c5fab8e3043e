// Random sequences of unprivileged user-mode instructions for the differential runs:
// integer arithmetic and logic, flags, string instructions, the stack and forward
// branches within the sequence, each with the registers it needs set up in the same item,
// every memory operand in the window (a few reach just past its end, and fault; none that
// may be locked crosses a cache line, which a host may refuse). No I/O,
// no system instructions, nothing whose result the processor leaves undefined: an item
// that reads a flag comes only where every earlier path has defined it, and the flags
// that remain undefined at the end are left out of the comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sandbox.h"

namespace differential {

struct Item {
    std::string text;
    std::uint32_t reads = 0;      // flags it needs defined
    std::uint32_t writes = 0;     // flags it defines
    std::uint32_t undefines = 0;  // flags it leaves undefined
    int label = -1;               // the label that this item is
    int branch_to = -1;           // a forward branch to that label
};

struct Sequence {
    Registers start = {};
    std::vector<std::uint8_t> window;
    std::vector<Item> items;
};

Sequence generate(std::mt19937& random, unsigned items);

// The flags defined at the end of the kept items, or nothing when one of them reads a
// flag that is not defined on every path to it.
std::optional<std::uint32_t> defined_flags(const std::vector<Item>& items,
                                           const std::vector<bool>& kept);

// The sandbox of the kept items, between the prologue and the epilogue.
Sandbox sandbox_of(const Sequence& sequence, const std::vector<bool>& kept);

}  // namespace differential
