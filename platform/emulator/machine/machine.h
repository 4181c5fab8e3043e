// One emulated i386 task: the program's memory, a processor entered at the program's
// entry with the initial stack, and the two gates carried out by host backends (the
// same kind of function that a host program installs for its own gates). The processor
// is a backend's (backend.h); the gates, the memory and the names of the faults are the
// machine's, whichever it is. Only one machine can exist in a process at a time: its memory
// lies at fixed addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults/faults.h"
#include "faults/source_lines.h"
#include "gates/gate_call.h"
#include "machine/backend.h"
#include "machine/guest_memory.h"
#include "machine/processor.h"
#include "machine/program_image.h"

namespace emulator {

struct Outcome {
    bool exited;  // through _exit, with status; otherwise a fault, with message and status
    int status;
    std::string message;
};

class Machine : private GateHandler {
  public:
    // Nothing, with the reason in error, when the program cannot be set up.
    static std::unique_ptr<Machine> load(const ProgramImage& image,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& env, Gates gates,
                                         Backend backend, std::string& error);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs the program until _exit or a fault; every stop of the program ends here.
    Outcome run();

    // Fault messages name the function and source line of EIP from these, when given.
    void name_places_with(const SourceLines* lines) { lines_ = lines; }

  private:
    Machine() = default;
    friend class MachineDebugTarget;

    bool set_up(const ProgramImage& image, const InitialStack& stack, std::string& error);
    void stop_with(Fault fault);
    // After a run of the processor that gave fault: how the program ended, if it did.
    Outcome ending(std::optional<Fault> fault);
    std::string message_of(const Fault& fault) const;

    // gates.cpp
    void carry_out(const FarCall& call) override;
    std::uint32_t call_site(const FarCall& call);

    Gates gates_ = {};
    const SourceLines* lines_ = nullptr;
    std::optional<Fault> fault_;
    std::optional<int> exit_status_;
    // Declared before the processor so that the processor is closed first.
    std::unique_ptr<GuestMemory> memory_;
    std::unique_ptr<Processor> cpu_;
};

}  // namespace emulator
