// One piece of freestanding i386 code run twice: natively, in a child process of this
// 32-bit test that maps it as a program's image and jumps into it, and in the emulated
// loader's machine in this process. Both see the same image at the same addresses: the
// code, read-only and executable; a page for the results; the window, the memory that
// the code works on, whose first bytes are the code's own when it runs from there.
//
// The code sets up every register itself and ends with the epilogue (Sandbox::epilogue):
// the registers and the flags stored in the results page, then _exit through the lowlib
// gate. The processor has no gates natively: there the harness stands in for them at the
// gate calls that the assembler lists, as the real OS's gates into privilege 0 do (the
// result in EAX, nothing else changed, nothing stored on the caller's stack), so that a
// gate call compares too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assembler.h"

namespace differential {

constexpr std::uint32_t CODE = 0x08048000;
constexpr std::uint32_t CODE_SIZE = 0x10000;
constexpr std::uint32_t RESULTS = 0x08060000;
constexpr std::uint32_t RESULTS_SIZE = 0x1000;
constexpr std::uint32_t WINDOW = RESULTS + RESULTS_SIZE;  // nothing mapped beyond it
constexpr std::uint32_t WINDOW_SIZE = 0x2000;
constexpr std::uint32_t WINDOW_END = WINDOW + WINDOW_SIZE;
// Where nothing is mapped in either run (in the image window, and below where a sanitized
// test keeps its shadow memory).
constexpr std::uint32_t UNMAPPED = 0x0C000000;

// Gate calls that no stub makes: the layers never see them, and both runs answer them
// with the same result. Gate calls with any other number are not for the sandbox.
constexpr std::uint32_t SANDBOX_CALL = 0x7000;
std::uint32_t sandbox_call_result(bool kernel, std::uint32_t number);

// EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, EFLAGS, as the epilogue stores them.
using Registers = std::array<std::uint32_t, 9>;
constexpr unsigned EFLAGS = 8;
const char* register_name(unsigned index);

// The arithmetic flags and the direction flag: what a comparison of the flags looks at.
constexpr std::uint32_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, DF = 0x400, OF = 0x800;
constexpr std::uint32_t STATUS_FLAGS = CF | PF | AF | ZF | SF | OF;

struct Sandbox {
    std::string text;                  // assembly, ending with the epilogue or a fault
    std::vector<std::uint8_t> window;  // its bytes at the start; the rest zero
    bool code_in_window = false;       // the window writable and executable, the code in it

    // Stores the registers and the flags, then ends the run.
    static std::string epilogue();
    // Sets every register, the flags (those of STATUS_FLAGS and DF) and ESP.
    static std::string prologue(const Registers& registers);
};

struct Run {
    bool ended = false;        // through the epilogue; otherwise a fault, named in fault
    bool refused = false;      // natively: the host refused a split lock (SIGBUS), named in fault
    std::string fault;         // as the loader names it
    Registers registers = {};  // when ended
    std::vector<std::uint8_t> window;
    std::string failure;  // the harness could not run it
};

// The processor that runs the native side, from cpuid: vendor, family, model and the
// string-copy features (erms, fsrm), for a failure message.
std::string host_processor();

// The sandbox's code, or nothing with the reason.
std::optional<Assembled> assemble_sandbox(const Sandbox& sandbox, std::string& error);

// A failure of the harness to run it is in Run::failure.
Run run_native(const Sandbox& sandbox, const Assembled& code);
Run run_emulated(const Sandbox& sandbox, const Assembled& code);

// What differs between two runs, in words, looking at the flags in defined_flags only;
// empty when nothing does. A native run that the host refused differs from any emulated
// one: a caller that skips such runs checks Run::refused first. What the loader's README lists as a
// limit is left out unless limits is false: a store that runs into unmapped memory, which the
// processor refuses whole, has its bytes below the page written by the emulator.
std::string difference(const Run& native, const Run& emulated, std::uint32_t defined_flags,
                       bool limits = true);

}  // namespace differential
