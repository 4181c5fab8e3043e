// Built only under SANITIZE: the copy helpers must be code that the sanitizers see into,
// so that an overrun or an undefined access through them is reported like any other. A
// helper written in assembly without a plain fallback for this build would pass these
// overruns silently. The sizes reach both short copies and long ones, which may take
// another path.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kernlib/binary.h"

namespace {

constexpr kernlib::W sizes[] = {5, 300, 4096};

TEST(CheckedCopies, OverrunsThroughTheHelpersAreReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (kernlib::W n : sizes) {
        SCOPED_TRACE(n);
        // One byte short in each case: the destination, the source, the zeroed area.
        EXPECT_DEATH(
            {
                std::unique_ptr<char[]> to(new char[n - 1]);
                std::vector<char> from(n, 'a');
                kernlib::bcopy(from.data(), to.get(), n);
            },
            "heap-buffer-overflow");
        EXPECT_DEATH(
            {
                std::unique_ptr<char[]> from(new char[n - 1]());
                std::vector<char> to(n);
                kernlib::bcopy(from.get(), to.data(), n);
            },
            "heap-buffer-overflow");
        EXPECT_DEATH(
            {
                std::unique_ptr<char[]> area(new char[n - 1]);
                kernlib::bzero(area.get(), n);
            },
            "heap-buffer-overflow");
    }
}

// Word loops at addresses that are not word aligned: defined only through a type whose
// alignment is 1, which UndefinedBehaviorSanitizer checks at every access.
TEST(CheckedCopies, WordCopiesAtAnyAlignmentAreDefined) {
    constexpr kernlib::W lengths[] = {16, 300, 1024};
    for (int from_offset = 0; from_offset < 4; ++from_offset) {
        for (int to_offset = 0; to_offset < 4; ++to_offset) {
            for (kernlib::W n : lengths) {
                SCOPED_TRACE(testing::Message() << from_offset << " " << to_offset << " " << n);
                std::vector<char> from(n + 4), to(n + 4, 'x');
                for (kernlib::W i = 0; i < n; ++i) {
                    from[from_offset + i] = static_cast<char>(i * 7 + 1);
                }
                kernlib::bcopy(from.data() + from_offset, to.data() + to_offset, n);
                EXPECT_TRUE(std::equal(to.begin() + to_offset, to.begin() + to_offset + n,
                                       from.begin() + from_offset));
                kernlib::bzero(to.data() + to_offset, n);
                EXPECT_EQ(std::count(to.begin() + to_offset, to.begin() + to_offset + n, 0), n);
            }
        }
    }
}

}  // namespace
