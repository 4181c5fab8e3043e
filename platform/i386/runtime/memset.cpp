/*
 * Fills bytes up to word alignment, then whole words, then the remaining bytes.
 */
#include "runtime.h"

extern "C" void* memset(void* dst, int c, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto byte = static_cast<unsigned char>(c);
    for (; n > 0 && (runtime::address_of(d) & 3) != 0; --n) {
        *d++ = byte;
    }
    // Repeats the byte four times: 0xAB becomes 0xABABABAB.
    const runtime::word pattern = byte * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4) {
        *reinterpret_cast<runtime::word*>(d) = pattern;
    }
    for (; n > 0; --n) {
        *d++ = byte;
    }
    return dst;
}
