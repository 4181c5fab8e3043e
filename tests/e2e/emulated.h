// Whether this build of the end-to-end tests runs a program's i386 build in the emulator
// (the emulated variants of tests/emulator compile these sources again with the list of
// such programs). A program emulated is slower by far, and i386run reads a terminal's
// keys, not its lines.
#pragma once

#include <string_view>

namespace e2e {

// program: its path in the i386 build, such as "tools/rdclient/rdclient".
inline bool emulated([[maybe_unused]] std::string_view program) {
#ifdef EMULATED_I386_PROGRAMS
    return std::string_view(EMULATED_I386_PROGRAMS).find(program) != std::string_view::npos;
#else
    return false;
#endif
}

}  // namespace e2e
