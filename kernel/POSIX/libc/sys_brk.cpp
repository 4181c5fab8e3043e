/*
 * Sends the new data end to the POSIX layer as one word.
 */
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace libc {

int brk(void* addr) { return lowlib_call<lowlib_fn::brk>(addr); }

}  // namespace libc
