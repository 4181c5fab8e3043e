// Built only under SANITIZE: the copy helpers must be code that AddressSanitizer sees
// into, so that an overrun through them is reported like any other. A helper written in
// assembly without a plain fallback for this build would pass these overruns silently.
// The sizes reach both short copies and long ones, which may take another path.
#include <gtest/gtest.h>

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

}  // namespace
