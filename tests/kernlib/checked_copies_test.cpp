// Built only under SANITIZE: the copy helpers must be code that AddressSanitizer sees
// into, so that an overrun through them is reported like any other. A helper written in
// assembly without a plain fallback for this build would pass these overruns silently.
#include <gtest/gtest.h>

#include <memory>

#include "kernlib/binary.h"

namespace {

TEST(CheckedCopies, OverrunsThroughTheHelpersAreReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::unique_ptr<char[]> to(new char[4]);
            char from[8] = "abcdefg";
            kernlib::bcopy(from, to.get(), 5);
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            std::unique_ptr<char[]> from(new char[4]());
            char to[8];
            kernlib::bcopy(from.get(), to, 5);
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            std::unique_ptr<char[]> area(new char[4]);
            kernlib::bzero(area.get(), 5);
        },
        "heap-buffer-overflow");
}

}  // namespace
