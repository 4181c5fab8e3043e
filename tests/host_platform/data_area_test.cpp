// brk: the data area from 0x10000000 up to the error word's page.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host_lowlib.h"
#include "host_test_support.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"
#include "libc_errno.h"

namespace {

// Moves the break through libc::brk and reads and writes the memory directly by address, to check
// which bytes exist, which are zero and which fault. The break is state of the whole process, so
// the fixture puts it back to START after each test, and each test grows the area it needs first.
constexpr unsigned START = libc::DATA_AREA_START;
// The error word's page; lower in a sanitized build (host_lowlib.h).
constexpr unsigned LIMIT = host_lowlib::ADDRESS_SANITIZER ? host_lowlib::DATA_AREA_END
                                                          : libc::ERROR_WORD_ADDRESS & ~0xFFFu;
constexpr unsigned MIB = 1u << 20;

// Volatile keeps the compiler from dropping a store or answering a read-back from the value just
// written.
volatile unsigned char* byte_at(unsigned address) {
    return reinterpret_cast<volatile unsigned char*>(static_cast<uintptr_t>(address));
}

int set_break(unsigned address) { return libc::brk(reinterpret_cast<void*>(address)); }

class DataArea : public host_test::LinuxLayerTest {
  protected:
    void TearDown() override { EXPECT_EQ(set_break(START), 0); }
};

TEST_F(DataArea, GrowsToSeveralHundredMiBOfZeroedWritableMemoryAndBack) {
    const unsigned sizes[] = {2 * MIB, 300 * MIB, 700 * MIB};
    for (unsigned size : sizes) {
        size = size < LIMIT - START ? size : LIMIT - START;  // as far as a sanitized build goes
        SCOPED_TRACE(size);
        ASSERT_EQ(set_break(START + size), 0);
        const unsigned places[] = {START, START + size / 2, START + size - 1};
        for (unsigned place : places) {
            // START is probed in every round, so from the second size on this also shows that the
            // 0xA5 of the round before is gone.
            EXPECT_EQ(*byte_at(place), 0);
            *byte_at(place) = 0xA5;
            EXPECT_EQ(*byte_at(place), 0xA5);
        }
        ASSERT_EQ(set_break(START), 0);
    }
}

TEST_F(DataArea, ReachesTheErrorWordsPage) {
    ASSERT_EQ(set_break(LIMIT), 0);
    *byte_at(LIMIT - 1) = 1;
    EXPECT_EQ(*byte_at(LIMIT - 1), 1);
}

TEST_F(DataArea, MemoryGivenBackReadsAsZeroWhenTakenAgain) {
    ASSERT_EQ(set_break(START + 3 * 4096), 0);
    std::memset(const_cast<unsigned char*>(byte_at(START)), 0x5A, 3 * 4096);
    // Shrinks to a break inside a page, then to a page boundary, and grows again.
    ASSERT_EQ(set_break(START + 4096 + 100), 0);
    ASSERT_EQ(set_break(START + 4096 + 10), 0);
    ASSERT_EQ(set_break(START + 3 * 4096), 0);
    for (unsigned offset = 0; offset < 3 * 4096; ++offset) {
        // The lowest break was START + 4106, so offsets 0 to 4105 keep 0x5A, while 4106 to 4195,
        // given back within a page still in use, must read as zero like the pages above.
        unsigned char expected = offset < 4096 + 10 ? 0x5A : 0;
        ASSERT_EQ(*byte_at(START + offset), expected) << "offset " << offset;
    }
}

TEST_F(DataArea, RefusesABreakOutsideTheAreaAndKeepsTheOldOne) {
    ASSERT_EQ(set_break(START + 4096), 0);
    *byte_at(START + 4095) = 0x77;
    // LIMIT itself is a valid break, so LIMIT + 1 is the first refused above; START - 1 is the
    // nearest below.
    const unsigned refused[] = {0,           START - 4096, START - 1, LIMIT + 1, LIMIT + 4096,
                                0x80000000u, 0xFFFFFFFFu};
    for (unsigned address : refused) {
        SCOPED_TRACE(address);
        libc::errno = 0;
        EXPECT_EQ(set_break(address), -ENOMEM);
        EXPECT_EQ(libc::errno, ENOMEM);
        EXPECT_EQ(*byte_at(START + 4095), 0x77);
    }
}

TEST_F(DataArea, NothingPastTheBreakPageIsAccessible) {
    ASSERT_EQ(set_break(START + 2 * 4096), 0);
    *byte_at(START + 2 * 4096 - 1) = 1;
    // The faulting store runs in a child process, so the test goes on. Breaks here are page
    // multiples because access is controlled by whole pages.
    EXPECT_DEATH(*byte_at(START + 2 * 4096) = 1, "");
    ASSERT_EQ(set_break(START + 4096), 0);
    EXPECT_DEATH(*byte_at(START + 4096) = 1, "");
}

}  // namespace
