// One gate call carried out on the host, whichever processor ran the program: the
// argument words read from the program's block, every address that they name checked
// against the program's own memory, the backend called, and what the processor does next.
#pragma once

#include <cstdint>

#include "faults/faults.h"
#include "machine/program_memory.h"
#include "platform_gate.h"

namespace emulator {

struct Gates {
    platform::GateBackend kernel;
    platform::GateBackend lowlib;
};

struct GateCall {
    bool kernel;          // gate 0x30; otherwise lowlib, gate 0x38
    int number;           // EAX
    std::uint32_t block;  // EDX: the argument words, at any alignment
    std::uint32_t eip;    // the far call, for messages
};

struct CallEnd {
    enum class Next {
        resume,  // with result in EAX
        exit,    // the program called _exit with status
        stop,    // fault: the program ends with its message and status
    };
    Next next;
    std::uint32_t result;
    int status;
    Fault fault;
};

// An argument block outside the program's memory stops the program. An address word that
// names memory the program has not mapped with the access the call needs fails the call
// before any backend sees it: E_MACV for a kernel call; -EFAULT for a lowlib call, also
// left in the error word. What the host kernel stores for a call (an out-word, a
// reference packet, a received message) lands in the loader's own memory first and is
// copied to the program's address only when that is the program's, writable, and the call
// has succeeded; a received message that does not fit there fails with E_MACV (and is
// gone, as the kernel has handed it over).
CallEnd carry_out_call(ProgramMemory& memory, const Gates& gates, const GateCall& call);

}  // namespace emulator
