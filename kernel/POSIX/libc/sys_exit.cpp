#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace libc {

void _exit(int status) {
    lowlib_call<lowlib_fn::exit>(status);
    // The layer does not come back from _exit; should it, the task goes no further.
    __builtin_trap();
}

}  // namespace libc
