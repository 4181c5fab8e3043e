/*
 * Copies upwards through copy_up and returns dst, as C requires.
 */
#include "copy.h"

extern "C" void* memcpy(void* dst, const void* src, size_t n) {
    runtime::copy_up(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
    return dst;
}
