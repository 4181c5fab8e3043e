/*
 * Hands a write to the layer and returns its result unchanged.
 */
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace libc {

int write(int fd, const void* buf, int len) { return lowlib_call<lowlib_fn::write>(fd, buf, len); }

}  // namespace libc
