// Where the program's string copies lie in its code, and which of them one move does as
// the processor does them, element after element.
#include "unicorn/string_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace emulator_test {
namespace {

using emulator::BlockCopy;
using emulator::StringCopyRegisters;

TEST(StringCopy, FindsEachRepMovsWithItsElementSize) {
    const std::vector<std::uint8_t> code = {
        0xF3, 0xA5,        // 0: rep movsl
        0x90,              // 2
        0xF3, 0xA4,        // 3: rep movsb
        0x66, 0xF3, 0xA5,  // 5: rep movsw, and a rep movsl at 6 if a jump lands there
        0xF3, 0x66, 0xA5,  // 8: rep movsw, the prefixes the other way round
        0xA5,              // 11: movsl without rep
        0xF2, 0xA5,        // 12: repne, not a copy of ECX elements
        0xF3,              // 14: the last byte, with nothing after it
    };
    std::vector<emulator::StringCopySite> sites = emulator::find_string_copies(
        code.data(), static_cast<std::uint32_t>(code.size()), 0x08048000, 64);
    std::vector<std::pair<std::uint32_t, int>> found;
    for (const auto& s : sites) {
        found.emplace_back(s.address - 0x08048000, s.element);
    }
    EXPECT_EQ(found,
              (std::vector<std::pair<std::uint32_t, int>>{{0, 4}, {3, 1}, {5, 2}, {6, 4}, {8, 2}}));

    EXPECT_EQ(emulator::find_string_copies(code.data(), static_cast<std::uint32_t>(code.size()),
                                           0x08048000, 2)
                  .size(),
              2u)
        << "the limit";
}

struct PlanCase {
    const char* what;
    StringCopyRegisters before;
    std::uint8_t element;
    // The move and ESI and EDI after it; a size of 0 for none.
    std::uint32_t from, to, size, esi, edi;
};

TEST(StringCopy, PlansOneMoveOnlyWhereItGivesTheSameBytes) {
    constexpr std::uint32_t S = 0x10000000;
    constexpr std::uint32_t T = S + 0x1000;
    const PlanCase cases[] = {
        {"nothing to copy", {0, S, T, false}, 4, 0, 0, 0, 0, 0},
        {"one byte", {1, S, T, false}, 1, S, T, 1, S + 1, T + 1},
        {"1 KiB of words", {256, S, T, false}, 4, S, T, 1024, S + 1024, T + 1024},
        {"halfwords, unaligned", {3, S + 1, T + 3, false}, 2, S + 1, T + 3, 6, S + 7, T + 9},
        // Backward, ESI and EDI name the last element.
        {"backward", {4, S + 12, T + 12, true}, 4, S, T, 16, S - 4, T - 4},
        // Forward onto the source's own bytes ahead: each element repeats an earlier one.
        {"forward, to inside", {8, S, S + 1, false}, 1, 0, 0, 0, 0, 0},
        {"forward, to below", {8, S + 1, S, false}, 1, S + 1, S, 8, S + 9, S + 8},
        {"forward, to behind", {2, S, S + 8, false}, 4, S, S + 8, 8, S + 8, S + 16},
        {"backward, to below", {8, S + 8, S + 7, true}, 1, 0, 0, 0, 0, 0},
        {"backward, to above", {8, S + 7, S + 8, true}, 1, S, S + 1, 8, S - 1, S},
        {"the same range", {4, S, S, false}, 4, S, S, 16, S + 16, S + 16},
        // Wrapping ranges are the emulator's: it faults on them as the processor would.
        {"source wraps", {2, 0xFFFFFFFC, S, false}, 4, 0, 0, 0, 0, 0},
        {"destination ends at 4 GiB", {2, S, 0xFFFFFFFE, false}, 1, S, 0xFFFFFFFE, 2, S + 2, 0},
        {"destination wraps", {3, S, 0xFFFFFFFE, false}, 1, 0, 0, 0, 0, 0},
        {"backward below 0", {4, 4, S, true}, 4, 0, 0, 0, 0, 0},
        {"more than 4 GiB", {0x40000000, S, T, false}, 4, 0, 0, 0, 0, 0},
    };
    for (const PlanCase& c : cases) {
        std::optional<BlockCopy> plan = emulator::plan_string_copy(c.before, c.element);
        ASSERT_EQ(plan.has_value(), c.size != 0) << c.what;
        if (!plan) {
            continue;
        }
        EXPECT_EQ(plan->from, c.from) << c.what;
        EXPECT_EQ(plan->to, c.to) << c.what;
        EXPECT_EQ(plan->size, c.size) << c.what;
        EXPECT_EQ(plan->after.ecx, 0u) << c.what;
        EXPECT_EQ(plan->after.esi, c.esi) << c.what;
        EXPECT_EQ(plan->after.edi, c.edi) << c.what;
        EXPECT_EQ(plan->after.backward, c.before.backward) << c.what;
    }
}

}  // namespace
}  // namespace emulator_test
