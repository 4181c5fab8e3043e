// bzero and bcopy.
//
// bcopy must leave exactly the bytes that a copy of one byte at a time from the lowest
// address up leaves, whatever the overlap, and still move disk data at close to memcpy's
// speed without SSE or MMX. A forward copy in chunks, each chunk read whole before it is
// written, leaves those same bytes as long as the destination does not start less than a
// chunk above the source. `rep movsl` behaves as such a copy in 4-byte chunks, the block
// loop below in 16-byte chunks. A destination 1 to 15 bytes above the source overlaps it,
// and there a byte loop repeats the first source bytes all along: see bcopy. Areas that
// do not overlap at all may be copied in any order.
//
// The string instructions are the fastest way without SSE here (fast strings); they have
// a start-up cost that a short copy does not repay, so short copies use the block loop.
// With fast strings they cost the same at any alignment, so they start where the bytes
// start: aligning the destination byte by byte first only adds to the cost.
#include "kernlib/binary.h"

// Under AddressSanitizer the inline assembly would hide the accesses from the checks.
#if defined(__SANITIZE_ADDRESS__)
#define KERNLIB_PLAIN_MEMORY_LOOPS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNLIB_PLAIN_MEMORY_LOOPS 1
#endif
#endif

namespace kernlib {

namespace {

// x86 allows unaligned word accesses; may_alias lets a word be read from any bytes. A
// typedef, since aligned(1) lowers the alignment of a typedef but not of an alias
// declaration, through which a word access at an odd address would be undefined.
typedef UW Word __attribute__((may_alias, aligned(1)));
static_assert(alignof(Word) == 1, "word accesses at any address");

constexpr UW word_size = sizeof(UW);
constexpr UW block_size = 4 * word_size;

// Below this many bytes the start-up cost of the string instructions outweighs them.
constexpr UW string_op_min = 256;

// A destination 1 to 31 bytes above the source, modulo 4 KiB: a load whose address
// matches a store still in flight in its low 12 bits waits for that store (4 KiB
// aliasing). Where the areas overlap, such a distance also decides which copy is right.
constexpr UW alias_span = 4096;
constexpr UW alias_window = 32;

UW address(const void* p) { return reinterpret_cast<UW>(p); }

void copy_bytes_up(const UB* src, UB* dst, UW n) {
    for (UW i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

// Each block is read whole before it is written: right unless dst is 1 to 15 bytes above
// src.
void copy_blocks_up(const UB* src, UB* dst, UW n) {
    for (; n >= block_size; n -= block_size, src += block_size, dst += block_size) {
        const Word* from = reinterpret_cast<const Word*>(src);
        Word* to = reinterpret_cast<Word*>(dst);
        UW a = from[0];
        UW b = from[1];
        UW c = from[2];
        UW d = from[3];
        to[0] = a;
        to[1] = b;
        to[2] = c;
        to[3] = d;
    }
    for (; n >= word_size; n -= word_size, src += word_size, dst += word_size) {
        *reinterpret_cast<Word*>(dst) = *reinterpret_cast<const Word*>(src);
    }
    copy_bytes_up(src, dst, n);
}

// n >= string_op_min; right unless dst is 1 to 3 bytes above src.
void copy_string_up(const UB* src, UB* dst, UW n) {
#ifdef KERNLIB_PLAIN_MEMORY_LOOPS
    copy_blocks_up(src, dst, n);
#else
    // The direction flag is clear on entry (ABI), so the string instructions go up.
    UW words = n / word_size;
    asm volatile("rep movsl" : "+S"(src), "+D"(dst), "+c"(words) : : "memory");
    copy_bytes_up(src, dst, n % word_size);
#endif
}

void zero_words(UB* dst, UW n) {
    for (; n >= word_size; n -= word_size, dst += word_size) {
        *reinterpret_cast<Word*>(dst) = 0;
    }
    for (; n > 0; --n) {
        *dst++ = 0;
    }
}

// n >= string_op_min. `rep stosb` is a little faster on an aligned destination, `rep
// stosl` elsewhere; the last word is written unaligned over the bytes that the words
// leave.
void zero_string(UB* dst, UW n) {
#ifdef KERNLIB_PLAIN_MEMORY_LOOPS
    zero_words(dst, n);
#else
    if ((address(dst) & (word_size - 1)) == 0) {
        asm volatile("rep stosb" : "+D"(dst), "+c"(n) : "a"(0u) : "memory");
        return;
    }
    UB* last = dst + n - word_size;
    UW words = n / word_size;
    asm volatile("rep stosl" : "+D"(dst), "+c"(words) : "a"(0u) : "memory");
    *reinterpret_cast<Word*>(last) = 0;
#endif
}

}  // namespace

void bzero(void* p, W n) {
    if (n <= 0) {
        return;
    }
    UB* dst = static_cast<UB*>(p);
    UW count = static_cast<UW>(n);
    if (count < string_op_min) {
        zero_words(dst, count);
    } else {
        zero_string(dst, count);
    }
}

void bcopy(const void* src, void* dst, W n) {
    const UB* from = static_cast<const UB*>(src);
    UB* to = static_cast<UB*>(dst);
    UW ahead = address(to) - address(from);
    UW near = ahead % alias_span;
    bool aliased = near != 0 && near < alias_window;
    // Areas that do not overlap take any order, and the string copy is still the fastest
    // when they alias.
    bool apart = n > 0 && ahead >= static_cast<UW>(n) && -ahead >= static_cast<UW>(n);
    if (n >= static_cast<W>(string_op_min) && (apart || !aliased)) {
        // Apart, or dst is not 1 to 31 bytes above src: the word copy is right.
        copy_string_up(from, to, static_cast<UW>(n));
        return;
    }
    if (n <= 0 || ahead == 0) {
        return;  // nothing, or every byte onto itself
    }
    UW count = static_cast<UW>(n);
    if (ahead < block_size) {
        // A byte loop repeats the first `ahead` source bytes all along dst. Copying from
        // any multiple of `ahead` back repeats them just the same, and from a block or more
        // back the block loop can do it, once the first `period` bytes are in place.
        UW period = (block_size + ahead - 1) / ahead * ahead;
        UW first = count < period ? count : period;
        copy_bytes_up(from, to, first);
        if (count > period) {
            copy_blocks_up(to, to + period, count - period);
        }
        return;
    }
    copy_blocks_up(from, to, count);
}

}  // namespace kernlib
