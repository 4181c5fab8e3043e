// The copy loops shared by memcpy and memmove: words once both pointers are word
// aligned, when they can be; bytes otherwise.
#pragma once

#include "runtime.h"

namespace runtime {

// Strictly ascending, so also right when dst lies below an overlapping src.
inline void copy_up(unsigned char* d, const unsigned char* s, size_t n) {
    if (((address_of(d) ^ address_of(s)) & 3) == 0) {
        for (; n > 0 && (address_of(d) & 3) != 0; --n) {
            *d++ = *s++;
        }
        for (; n >= 4; n -= 4, d += 4, s += 4) {
            *reinterpret_cast<word*>(d) = *reinterpret_cast<const word*>(s);
        }
    }
    for (; n > 0; --n) {
        *d++ = *s++;
    }
}

// Strictly descending from the ends d + n and s + n, so also right when dst lies above
// an overlapping src.
inline void copy_down(unsigned char* d, const unsigned char* s, size_t n) {
    d += n;
    s += n;
    if (((address_of(d) ^ address_of(s)) & 3) == 0) {
        for (; n > 0 && (address_of(d) & 3) != 0; --n) {
            *--d = *--s;
        }
        for (; n >= 4; n -= 4) {
            d -= 4;
            s -= 4;
            *reinterpret_cast<word*>(d) = *reinterpret_cast<const word*>(s);
        }
    }
    for (; n > 0; --n) {
        *--d = *--s;
    }
}

}  // namespace runtime
