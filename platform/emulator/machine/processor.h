// What a machine needs of the processor that runs its program, whichever backend gives
// it: the program's memory mapped at its own addresses (host memory of the loader at the
// same address), the entry, the run, and at each gate call the call's registers and its
// result. The machine carries out every gate call and names every fault the same way
// for each backend; a backend only finds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "faults/faults.h"
#include "machine/debug_processor.h"

namespace emulator {

// Access to a region of the program's memory, as bits.
constexpr std::uint32_t READ = 1;
constexpr std::uint32_t WRITE = 2;
constexpr std::uint32_t EXECUTE = 4;

enum class Gate { kernel, lowlib };

// A gate call as the program made it.
struct FarCall {
    Gate gate;
    std::uint32_t number;          // EAX
    std::uint32_t block;           // EDX: the argument words
    std::uint32_t return_address;  // behind the far call
};

class GateHandler {
  public:
    // Carries out the call; the processor then resumes the program with EAX set to what
    // the handler gave set_result, unless the handler stopped it.
    virtual void carry_out(const FarCall& call) = 0;

  protected:
    virtual ~GateHandler() = default;
};

class Processor {
  public:
    virtual ~Processor() = default;

    // Each returns false and says why in error.
    // The host memory at [start, start + size) becomes the program's memory at the same
    // address, with the given Permission bits; start and size are page aligned.
    virtual bool map(std::uint32_t start, std::uint32_t size, std::uint32_t permissions,
                     std::string& error) = 0;
    virtual void unmap(std::uint32_t start, std::uint32_t size) = 0;
    // The program at privilege 3, at eip with the stack at esp.
    virtual bool enter(std::uint32_t eip, std::uint32_t esp, std::string& error) = 0;

    // Runs until a handler stops it, the program faults or the processor cannot go on:
    // the fault then, nothing after stop().
    virtual std::optional<Fault> run(GateHandler& handler) = 0;

    // From a handler.
    virtual void set_result(std::uint32_t eax) = 0;
    virtual void stop() = 0;

    // Bytes of the program's memory as the program would read them; false when some
    // lie outside it.
    virtual bool read(std::uint32_t address, void* to, std::uint32_t size) = 0;
    // At a fault: the program's general register of that number as x86 encodes it
    // (0 EAX, 1 ECX, 2 EDX, 3 EBX, 4 ESP, 5 EBP, 6 ESI, 7 EDI).
    virtual std::uint32_t general_register(unsigned number) = 0;

    // Its controls for a debugger, or nothing when it has none.
    virtual DebugProcessor* debugger() { return nullptr; }
};

// The instruction bytes at eip and the two before it, for the fault messages, with the
// selector of a far pointer that the instruction names.
CodeBytes code_bytes(Processor& cpu, std::uint32_t eip);

}  // namespace emulator
