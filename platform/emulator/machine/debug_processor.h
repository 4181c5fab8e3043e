// What a debugger needs of a processor beyond running the program: its registers as gdb
// numbers them, breakpoints that the processor keeps (the program's code stays as it
// is), runs of one instruction, and an interrupt from another thread. A run that one of
// these ends returns no fault; pause() says which it was.
#pragma once

#include <cstdint>

#include "gdb/gdb_registers.h"

namespace emulator {

enum class Pause {
    none,        // the run ended otherwise: a fault, _exit, or stop()
    breakpoint,  // before the instruction at a breakpoint
    step,        // after the one instruction asked for
    interrupt,   // interrupt_run() was called
};

class DebugProcessor {
  public:
    virtual gdb::RegisterFile registers() = 0;
    virtual bool set_registers(const gdb::RegisterFile& file) = 0;
    // A run stops before it executes the instruction at address, unless it starts there.
    virtual bool add_breakpoint(std::uint32_t address) = 0;
    virtual void remove_breakpoint(std::uint32_t address) = 0;
    virtual void remove_breakpoints() = 0;
    // The following runs execute one instruction each, or go on.
    virtual void set_stepping(bool one_instruction) = 0;
    // Any thread, at any time: the current run or the next one stops soon.
    virtual void interrupt_run() = 0;
    // Why the last run ended.
    virtual Pause pause() const = 0;

  protected:
    ~DebugProcessor() = default;
};

}  // namespace emulator
