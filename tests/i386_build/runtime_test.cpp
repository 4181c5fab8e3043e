// The memory routines of the i386 runtime: every alignment of both pointers against
// every length up to a few words, with guard bytes around the destination.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime_under_test.h"

namespace {

// pattern() never produces this value, so a data byte written outside the destination cannot pass
// for an untouched guard.
constexpr unsigned char guard = 0xA5;
constexpr std::size_t slack = 8;  // guard bytes on each side
// The longest copy here starts at offset 3 and ends at index 8 + 3 + 40 = 51 of an Area, which
// leaves 13 guard bytes behind it.
constexpr std::size_t max_length = 40;

// A buffer whose bytes differ from their neighbours, from guard, and from every other
// pattern() of another seed.
std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Neighbours differ by 7 modulo 251, and the sequence repeats only after 251 bytes, so a
        // shifted copy shows. Seed 1 starts with 32, 39, 46.
        bytes[i] = static_cast<unsigned char>((i * 7 + seed * 31 + 1) % 251);
        // With seed 1, byte 19 would be 32 + 19 * 7 = 165, which is the guard value, so it is
        // replaced.
        if (bytes[i] == guard) {
            bytes[i] = 0x5A;
        }
    }
    return bytes;
}

// Copying an Area copies its bytes, so at() on the copy points into the copy's own buffer.
struct Area {
    std::vector<unsigned char> bytes =
        std::vector<unsigned char>(2 * slack + max_length + 8, guard);
    unsigned char* at(std::size_t offset) { return bytes.data() + slack + offset; }
};

// With n = 0 no index counts as inside, so the whole buffer must still be guard bytes. The
// function returns void because ASSERT_EQ needs that; a failure leaves this function but not the
// calling test.
void expect_guards(Area& area, std::size_t offset, std::size_t n, const char* what) {
    for (std::size_t i = 0; i < area.bytes.size(); ++i) {
        bool inside = i >= slack + offset && i < slack + offset + n;
        if (!inside) {
            ASSERT_EQ(area.bytes[i], guard) << what << " wrote outside, at " << i;
        }
    }
}

TEST(Runtime, MemcpyCopiesExactlyTheBytesForEveryAlignment) {
    for (std::size_t src_offset = 0; src_offset < 4; ++src_offset) {
        for (std::size_t dst_offset = 0; dst_offset < 4; ++dst_offset) {
            for (std::size_t n = 0; n <= max_length; ++n) {
                SCOPED_TRACE(testing::Message()
                             << "src+" << src_offset << " dst+" << dst_offset << " n=" << n);
                std::vector<unsigned char> src(max_length + 8);
                std::vector<unsigned char> data = pattern(n, 1);
                // The host's memcpy prepares the source, so the routine under test is not used to
                // build its own input.
                std::memcpy(src.data() + src_offset, data.data(), n);
                Area area;
                // The C standard has memcpy return the destination pointer, also when n is 0.
                EXPECT_EQ(runtime_memcpy(area.at(dst_offset), src.data() + src_offset, n),
                          area.at(dst_offset));
                EXPECT_EQ(0, std::memcmp(area.at(dst_offset), data.data(), n));
                expect_guards(area, dst_offset, n, "memcpy");
            }
        }
    }
}

// Both directions of overlap and the disjoint case, for each distance and alignment.
TEST(Runtime, MemmoveIsRightForEveryOverlap) {
    // Offsets 0 to 11 give distances from -11 to 11. With source 0, destination 3 and n = 10,
    // bytes 3 to 9 are shared, and a plain upward copy would overwrite them before reading them.
    for (std::size_t src_offset = 0; src_offset < 12; ++src_offset) {
        for (std::size_t dst_offset = 0; dst_offset < 12; ++dst_offset) {
            for (std::size_t n = 0; n + 12 <= max_length; ++n) {
                SCOPED_TRACE(testing::Message()
                             << "src+" << src_offset << " dst+" << dst_offset << " n=" << n);
                Area area;
                std::vector<unsigned char> data = pattern(n, 2);
                std::memcpy(area.at(src_offset), data.data(), n);
                // Taken after the source bytes are planted, so source bytes outside the
                // destination are expected to survive. The result is then written from data, which
                // overlaps neither area.
                Area expected = area;
                std::memcpy(expected.at(dst_offset), data.data(), n);
                EXPECT_EQ(runtime_memmove(area.at(dst_offset), area.at(src_offset), n),
                          area.at(dst_offset));
                // One comparison covers the moved bytes, the rest of the source and the guards.
                ASSERT_EQ(area.bytes, expected.bytes);
            }
        }
    }
}

TEST(Runtime, MemsetFillsExactlyTheBytesWithTheLowByte) {
    // Only the low byte counts: 0x1234 must fill with 0x34, -1 with 0xFF and -0x80 with 0x80.
    const int values[] = {0, 0x41, 0xFF, -1, 0x1234, -0x80};
    for (int value : values) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            for (std::size_t n = 0; n <= max_length; ++n) {
                SCOPED_TRACE(testing::Message()
                             << "value " << value << " dst+" << offset << " n=" << n);
                Area area;
                EXPECT_EQ(runtime_memset(area.at(offset), value, n), area.at(offset));
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(area.at(offset)[i], static_cast<unsigned char>(value)) << "at " << i;
                }
                expect_guards(area, offset, n, "memset");
            }
        }
    }
}

struct CompareCase {
    const char* name;
    std::vector<unsigned char> a;
    std::vector<unsigned char> b;
    std::size_t n;
    int sign;
};

TEST(Runtime, MemcmpOrdersBytesAsUnsignedValues) {
    // Read as signed, 0x80 would be -128 and sort below 0x7F, which reverses the expected sign. In
    // the case beyond n, the 3 and the 9 lie outside the two bytes compared.
    const CompareCase cases[] = {
        {"empty", {}, {}, 0, 0},
        {"equal", {1, 2, 3}, {1, 2, 3}, 3, 0},
        {"first differs", {1, 2, 3}, {2, 2, 3}, 3, -1},
        {"last differs", {1, 2, 4}, {1, 2, 3}, 3, 1},
        {"difference beyond n", {1, 2, 3}, {1, 2, 9}, 2, 0},
        {"high byte above low byte", {0x80}, {0x7F}, 1, 1},
        {"0xFF above 0", {0}, {0xFF}, 1, -1},
    };
    for (const CompareCase& c : cases) {
        int result = runtime_memcmp(c.a.data(), c.b.data(), c.n);
        // The standard fixes only the sign of the result, so any positive value becomes 1 and any
        // negative value -1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.name;
    }
}

}  // namespace
