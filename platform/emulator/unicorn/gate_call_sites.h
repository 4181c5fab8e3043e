// The program's far calls through the two gates in their direct form (9A, an offset,
// the gate's selector), which the emulator would carry out with a far transfer, two
// slow stores and a far return: where they may lie in its code. Code bytes are searched
// as they are: not every place found is an instruction start.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/processor.h"

namespace emulator {

constexpr std::uint32_t DIRECT_FAR_CALL_LENGTH = 7;  // 9A, offset (4), selector (2)

struct GateCallSite {
    std::uint32_t address;
    Gate gate;
};

// At most limit sites of the code bytes that lie at address, lowest first.
std::vector<GateCallSite> find_gate_calls(const std::uint8_t* code, std::uint32_t size,
                                          std::uint32_t address, std::size_t limit);

}  // namespace emulator
