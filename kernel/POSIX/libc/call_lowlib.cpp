#include "libc/errno.h"
#include "libc/lowlib_calls.h"
#include "platform_gate.h"

namespace libc {

// errno is rewritten after every call, successful or not.
int call_lowlib(int number, int* args) {
    int result = platform::lowlib_gate(number, args);
    errno = -*reinterpret_cast<volatile int*>(ERROR_WORD_ADDRESS);
    return result;
}

}  // namespace libc
