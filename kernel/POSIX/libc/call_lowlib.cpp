#include "libc/errno.h"
#include "libc/lowlib_calls.h"
#include "platform_gate.h"

namespace libc {

// errno is rewritten after every call, successful or not.
int call_lowlib(int number, int* args) {
    int result = platform::lowlib_gate(number, args);
    unsigned error_word = *reinterpret_cast<volatile unsigned*>(ERROR_WORD_ADDRESS);
    errno = static_cast<int>(0u - error_word);  // negated without overflow, even for INT_MIN
    return result;
}

}  // namespace libc
