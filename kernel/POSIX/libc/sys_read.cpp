/*
 * Hands a read to the layer and returns its result unchanged.
 */
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace libc {

int read(int fd, void* buf, int len) { return lowlib_call<lowlib_fn::read>(fd, buf, len); }

}  // namespace libc
