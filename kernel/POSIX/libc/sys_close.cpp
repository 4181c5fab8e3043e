/*
 * Hands the descriptor to the POSIX layer as one word.
 */
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace libc {

int close(int fd) { return lowlib_call<lowlib_fn::close>(fd); }

}  // namespace libc
