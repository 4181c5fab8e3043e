// Output to the kernel's debug console, unbuffered.
#pragma once

#include "kernlib/types.h"

namespace kernlib {

ER dbg_puts(const char* str);

// Conversions d, x and s only; any other selecting byte prints a lone percent sign
// and takes no argument.
void dbg_printf(const char* fmt, ...);

}  // namespace kernlib
