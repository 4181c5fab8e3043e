#include "libc/stdlib.h"

namespace libc {

// One leading '-', then digits; no blanks skipped and no '+'. The value wraps at 32 bits
// and the sign is applied last, so "2147483648" gives the most negative integer.
int atoi(const char* s) {
    bool negative = false;
    if (*s == '-') {
        negative = true;
        ++s;
    }
    unsigned value = 0;
    while (isnum(*s)) {
        value = value * 10u + static_cast<unsigned>(*s - '0');
        ++s;
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int>(value);
}

}  // namespace libc
