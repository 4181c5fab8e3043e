#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernlib/binary.h"

namespace {

using kernlib::W;
using Bytes = std::vector<unsigned char>;

// What bcopy must leave: one byte at a time from the lowest address up. Volatile, so that
// the compiler cannot turn it into a library call with other overlap rules.
void reference_copy(const unsigned char* src, unsigned char* dst, W n) {
    const volatile unsigned char* from = src;
    volatile unsigned char* to = dst;
    for (W i = 0; i < n; ++i) {
        to[i] = from[i];
    }
}

// Distinct, non-zero bytes with no short period, so that a misplaced byte shows.
Bytes pattern(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<unsigned char>((i * 7 + i / 251 + 1) % 255 + 1);
    }
    return b;
}

// Lengths around every threshold of the copy: words, the string instructions, 1 KiB.
std::vector<W> lengths() {
    std::vector<W> n;
    for (W i = 0; i <= 40; ++i) {
        n.push_back(i);
    }
    for (W i : {63,  64,  65,  127, 128, 129,  250,  251,  252,  253,  254,  255,  256,
                257, 258, 259, 260, 300, 1021, 1022, 1023, 1024, 1025, 1026, 1027, 4099}) {
        n.push_back(i);
    }
    return n;
}

TEST(Bcopy, OverlapOnePlaceUpRepeatsTheFirstByte) {
    std::string s = "abcd";
    kernlib::bcopy(s.data(), s.data() + 1, 3);
    EXPECT_EQ(s, "aaaa");
}

TEST(Bcopy, OverlapOnePlaceDownShiftsTheBytes) {
    std::string s = "abcd";
    kernlib::bcopy(s.data() + 1, s.data(), 3);
    EXPECT_EQ(s, "bcdd");
}

TEST(Bcopy, CopiesNothingForZeroOrNegativeCounts) {
    for (W n : {0, -1, -4, -1024, INT_MIN}) {
        Bytes area = pattern(64);
        const Bytes before = area;
        kernlib::bcopy(area.data() + 32, area.data() + 8, n);
        kernlib::bcopy(area.data() + 8, area.data() + 9, n);
        EXPECT_EQ(area, before) << "n = " << n;
    }
}

// Separate buffers: every source and destination alignment by every length, with guard
// bytes around the destination.
TEST(Bcopy, MatchesTheByteLoopBetweenSeparateBuffers) {
    constexpr size_t guard = 16;
    constexpr size_t most = 4099 + 8;
    const Bytes src = pattern(most + 8);
    for (W n : lengths()) {
        for (size_t from = 0; from < 8; ++from) {
            for (size_t to = 0; to < 8; ++to) {
                Bytes got(guard + most + guard, 0xEE);
                Bytes want = got;
                kernlib::bcopy(src.data() + from, got.data() + guard + to, n);
                reference_copy(src.data() + from, want.data() + guard + to, n);
                ASSERT_EQ(got, want) << "n = " << n << ", src +" << from << ", dst +" << to;
            }
        }
    }
}

// One buffer, source and destination at every distance from 40 bytes below to 40 above,
// and around 4 KiB and 8 KiB apart in both directions.
TEST(Bcopy, MatchesTheByteLoopForEveryOverlap) {
    std::vector<long> distances;
    for (long d = -40; d <= 40; ++d) {
        distances.push_back(d);
    }
    for (long far : {4096L, 8192L}) {
        for (long d : {-3L, -2L, -1L, 0L, 1L, 2L, 3L, 4L, 8L, 16L, 31L, 32L, 33L}) {
            distances.push_back(far + d);
            distances.push_back(-far + d);
        }
    }
    constexpr size_t margin = 16;
    for (long distance : distances) {
        size_t apart = static_cast<size_t>(distance < 0 ? -distance : distance);
        const Bytes start = pattern(margin + 4 + apart + 4099 + margin);
        for (W n : lengths()) {
            for (size_t align = 0; align < 4; ++align) {
                size_t src = margin + align + (distance < 0 ? apart : 0);
                size_t dst = distance < 0 ? src - apart : src + apart;
                Bytes got = start;
                Bytes want = start;
                kernlib::bcopy(got.data() + src, got.data() + dst, n);
                reference_copy(want.data() + src, want.data() + dst, n);
                ASSERT_EQ(got, want)
                    << "distance " << distance << ", n = " << n << ", align " << align;
            }
        }
    }
}

TEST(Bzero, ClearsExactlyNBytesAtEveryAlignment) {
    constexpr size_t guard = 16;
    constexpr size_t most = 4099 + 8;
    for (W n : lengths()) {
        for (size_t to = 0; to < 8; ++to) {
            Bytes got = pattern(guard + most + guard);
            Bytes want = got;
            kernlib::bzero(got.data() + guard + to, n);
            std::fill_n(want.begin() + static_cast<long>(guard + to), n, 0);
            ASSERT_EQ(got, want) << "n = " << n << ", dst +" << to;
        }
    }
}

TEST(Bzero, ClearsNothingForZeroOrNegativeCounts) {
    for (W n : {0, -1, -4, -1024, INT_MIN}) {
        Bytes area = pattern(64);
        const Bytes before = area;
        kernlib::bzero(area.data() + 8, n);
        EXPECT_EQ(area, before) << "n = " << n;
    }
}

}  // namespace
