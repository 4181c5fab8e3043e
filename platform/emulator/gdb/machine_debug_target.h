// A machine under gdb: its program stopped before its first instruction, then run, stepped
// and stopped as gdb's packets ask, with memory as the program itself may read and write
// it. A step over a gate call completes the call; a fault stops the program at the
// faulting instruction with the signal that its status names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gdb/gdb_target.h"
#include "machine/machine.h"

namespace emulator {

class MachineDebugTarget final : public gdb::DebugTarget {
  public:
    // Nothing, with the reason, when the machine's processor has no debugger controls.
    static std::unique_ptr<MachineDebugTarget> attach(Machine& machine, std::string& error);

    gdb::RegisterFile registers() override;
    bool set_registers(const gdb::RegisterFile& file) override;
    std::uint32_t read_memory(std::uint32_t address, std::uint32_t size, std::uint8_t* to) override;
    bool write_memory(std::uint32_t address, const std::uint8_t* from, std::uint32_t size) override;
    bool add_breakpoint(std::uint32_t address) override;
    void remove_breakpoint(std::uint32_t address) override;
    gdb::Stop resume(bool step, int signal) override;
    void interrupt() override;

    // How the program ended, once resume has said that it did.
    std::optional<Outcome> ended() const { return ended_; }
    // Without gdb: the breakpoints gone, the program runs on to its end.
    Outcome detach();

  private:
    MachineDebugTarget(Machine& machine, DebugProcessor& cpu) : machine_(machine), cpu_(cpu) {}
    gdb::Stop run_part();
    gdb::Stop stop_at_fault();

    Machine& machine_;
    DebugProcessor& cpu_;
    std::optional<Outcome> ended_;
};

}  // namespace emulator
