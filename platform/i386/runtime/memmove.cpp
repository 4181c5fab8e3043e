#include "copy.h"

extern "C" void* memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    // Copying upwards is safe unless dst starts inside [src, src + n); the unsigned
    // difference says both "dst below src" and "dst at or past the end" at once.
    if (runtime::address_of(d) - runtime::address_of(s) >= n) {
        runtime::copy_up(d, s, n);
    } else {
        runtime::copy_down(d, s, n);
    }
    return dst;
}
