#include "kernlib/sys_debug.h"

#include "kernlib/service_calls.h"

namespace kernlib {

ER dbg_puts(const char* str) { return kernel_call(fn::dbg_puts, str); }

}  // namespace kernlib
