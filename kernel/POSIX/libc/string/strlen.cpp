#include "libc/string.h"

namespace libc {

int strlen(const char* s) {
    int n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

// n is taken as unsigned, so a negative n sets no bound.
int strnlen(const char* s, int n) {
    unsigned limit = static_cast<unsigned>(n);
    unsigned i = 0;
    while (i < limit && s[i] != '\0') {
        ++i;
    }
    return static_cast<int>(i);
}

}  // namespace libc
