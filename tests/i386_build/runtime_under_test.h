// The i386 runtime's routines, compiled for the host under names of their own so that
// they do not replace the host's while the tests run.
#pragma once

#include <cstddef>

extern "C" {
void* runtime_memcpy(void* dst, const void* src, std::size_t n);
void* runtime_memmove(void* dst, const void* src, std::size_t n);
void* runtime_memset(void* dst, int c, std::size_t n);
int runtime_memcmp(const void* a, const void* b, std::size_t n);
}
