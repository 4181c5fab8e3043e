// Reads a gate's machine code: one far call through the gate's selector with the
// function number (first argument) in EAX and the argument address (second argument) in
// EDX, and for the lowlib gate a read of the error word after the call.
#pragma once

#include <string>
#include <vector>

#include "binutils.h"

namespace i386_build {

struct Gate {
    const char* name;      // for messages
    const char* function;  // the mangled name of the gate routine
    const char* selector;  // as objdump shows it
    bool reads_error_word;
};

extern const Gate syscall_gate;  // kernlib::call_syscall, 0x30
extern const Gate lowlib_gate;   // libc::call_lowlib, 0x38, then the error word

inline constexpr const char* error_word_operand = "0x7fff0020";

// What is wrong with the code of a gate routine; empty when nothing is. The registers
// are traced through the loads from the argument slots, register copies and stack
// adjustments before the far call; anything else that writes a register makes its
// content unknown, and branches or calls before the far call are refused outright.
std::vector<std::string> trace_gate(const std::vector<Instruction>& code, const Gate& gate);

}  // namespace i386_build
