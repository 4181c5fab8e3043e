// What gdb's remote protocol controls, whichever program runs behind it: registers,
// memory (as the program itself may read and write it), breakpoints, and runs that end in
// a stop.
#pragma once

#include <cstdint>

#include "gdb/gdb_registers.h"

namespace emulator::gdb {

struct Stop {
    enum class Kind {
        signal,      // stopped, with the signal that stopped it
        exited,      // ended with status
        terminated,  // ended by the signal
    };
    Kind kind;
    int value;                // the Linux signal number, or the exit status
    bool breakpoint = false;  // stopped before the instruction of a breakpoint
};

class DebugTarget {
  public:
    virtual RegisterFile registers() = 0;
    virtual bool set_registers(const RegisterFile& file) = 0;
    // How many bytes from address on the program may read, up to size, copied to to.
    virtual std::uint32_t read_memory(std::uint32_t address, std::uint32_t size,
                                      std::uint8_t* to) = 0;
    // All of them or none: false when the program may not write every byte.
    virtual bool write_memory(std::uint32_t address, const std::uint8_t* from,
                              std::uint32_t size) = 0;
    // False for an address where the program has no code.
    virtual bool add_breakpoint(std::uint32_t address) = 0;
    virtual void remove_breakpoint(std::uint32_t address) = 0;
    // One instruction, or on until a stop. A signal other than 0 ends the program as its
    // default action would: the signals a program stops with all end it.
    virtual Stop resume(bool step, int signal) = 0;
    // From another thread while resume runs: it stops soon with SIGINT.
    virtual void interrupt() = 0;

  protected:
    ~DebugTarget() = default;
};

}  // namespace emulator::gdb
