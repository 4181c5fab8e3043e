// Instructions that read their memory operand and write it back (add to memory, inc, a
// shift, xchg and the like). The processor checks such an access as a write: where
// nothing is mapped it reports a write, while the emulator reports the read it does
// first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emulator {

// Whether the instruction at code[0] (prefixes included) reads and writes a memory
// operand; false for anything it cannot tell.
bool reads_and_writes_memory(const std::uint8_t* code, std::size_t size);

}  // namespace emulator
