#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"
#include "libc/string.h"

namespace libc {

// The layer takes the path's length first.
int open(const char* path, int flags, int mode) {
    return lowlib_call<lowlib_fn::open>(strlen(path), path, flags, mode);
}

}  // namespace libc
