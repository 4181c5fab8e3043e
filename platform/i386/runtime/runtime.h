// What the compiler may call even in freestanding code (struct copies, large
// initialisations): the four memory routines, with their C names and meanings.
#pragma once

using size_t = __SIZE_TYPE__;

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
}

namespace runtime {

// A word that may alias any object, for the word-at-a-time loops.
using word [[gnu::may_alias]] = unsigned int;
static_assert(sizeof(word) == 4);

inline unsigned address_of(const void* p) { return reinterpret_cast<unsigned>(p); }

}  // namespace runtime
