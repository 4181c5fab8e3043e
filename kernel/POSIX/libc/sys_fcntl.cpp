/*
 * Hands fcntl's three words to the layer and returns its answer unchanged.
 */
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace libc {

int fcntl(int fd, int cmd, void* arg) { return lowlib_call<lowlib_fn::fcntl>(fd, cmd, arg); }

}  // namespace libc
