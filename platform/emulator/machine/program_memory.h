// What the gate layer asks of a backend's memory (unicorn's or a virtual machine's): which
// bytes the program itself has mapped, and with what access, so that no address that a
// call names reaches the loader's own memory; and the data area following brk.
#pragma once

#include <cstdint>
#include <string>

namespace emulator {

enum class Need { read, write };

class ProgramMemory {
  public:
    // Whether every byte of [address, address + size) is memory that the program has
    // mapped with the access need (write implies read). Never the loader's own memory or
    // the emulator's page; a range that wraps past 0xFFFFFFFF is refused, an empty one
    // allowed wherever it lies.
    virtual bool allows(std::uint32_t address, std::uint32_t size, Need need) const = 0;

    // brk has moved the end of the data area, whose host pages the lowlib layer maps: the
    // program's view follows. False, with the reason in error, when it cannot.
    virtual bool set_data_end(std::uint32_t end, std::string& error) = 0;

  protected:
    ~ProgramMemory() = default;
};

}  // namespace emulator
