// A host layer that follows a bad address of the program (a buffer outside its memory)
// faults in the loader's own process. The guard turns that fault into a message that
// names the call and its EIP, and ends the loader with 128 + SIGSEGV; a fault outside a
// host call stays the crash it is.
#pragma once

#include <cstdint>

namespace emulator {

// Set by the gates around each call into a host layer.
// name may be null (a number that no stub uses).
void begin_host_call(const char* gate, int number, const char* name, std::uint32_t eip);
void end_host_call();

// Installs the handlers of SIGSEGV and SIGBUS; prefix starts the message.
void install_host_call_guard(const char* prefix);

}  // namespace emulator
