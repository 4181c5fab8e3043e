// What stops an emulated program other than _exit, in words that name the address, and
// the status the loader ends with: 128 plus the signal that Linux would have sent a
// native process for the same fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct Fault {
    std::string message;
    int status;
    std::uint32_t eip = 0;
    // Where the message names EIP ends, for the words that name its place in the source.
    std::size_t eip_end = std::string::npos;
};

// The message with " in WHERE" behind its EIP.
std::string located(const Fault& fault, const std::string& where);

enum class Access { read, write, fetch };

// The instruction bytes at EIP, and the two before it; either may be empty when the
// memory cannot be read.
struct CodeBytes {
    std::vector<std::uint8_t> at;
    std::vector<std::uint8_t> before;
    // For a far call or jump through a pointer in memory (ff /3, ff /5): its selector,
    // when the pointer lies in the program's memory.
    std::optional<std::uint16_t> far_selector;
};

Fault memory_fault(Access access, bool unmapped, std::uint32_t address, std::uint32_t eip);
Fault invalid_instruction(std::uint32_t eip, const CodeBytes& code);
// An exception or a software interrupt; EIP as the emulator reports it (behind the
// instruction for a software interrupt).
Fault interrupt(std::uint32_t number, std::uint32_t eip, const CodeBytes& code);
// A processor exception as the processor itself raises it at privilege 3: the vector,
// its error code, CR2 (the address of a page fault) and the EIP it names (behind the
// instruction for a trap). Every kind is named as by interrupt and memory_fault.
Fault exception(std::uint32_t vector, std::uint32_t error_code, std::uint32_t cr2,
                std::uint32_t eip, const CodeBytes& code);
// The emulation ended without _exit.
Fault ended_without_exit(std::uint32_t eip);
// One that the emulator would carry out or skip rather than fault on.
Fault unsupported_instruction(const char* name, std::uint32_t eip);
Fault argument_block_outside(const char* gate, int number, const char* name, std::uint32_t block,
                             std::uint32_t eip);
Fault loader_failure(const std::string& what, std::uint32_t eip);

}  // namespace emulator
