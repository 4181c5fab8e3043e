// The toolkit's own parts that the tests above it do not reach: output sent nowhere, an
// end found without waiting, and files of a given size and fill.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using support::Launch;
using support::Process;

// More than a pipe holds: with pipes nobody read, the program would block.
TEST(Process, DiscardedOutputGoesNowhereAndNeverHoldsTheProgramUp) {
    Process p({.argv = {"sh", "-c", "head -c 1000000 /dev/zero; echo said >&2; exit 3"},
               .discard_output = true});
    EXPECT_EQ(p.wait(), 3);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
}

TEST(Process, OutputBothDiscardedAndOnATerminalIsRefused) {
    EXPECT_THROW(
        Process({.argv = {"true"}, .terminal = support::Terminal{24, 80}, .discard_output = true}),
        support::Failure);
}

TEST(Process, EndedSaysNoWhileItRunsAndYesOnceItHasEndedThenWaitGivesTheStatus) {
    Process p({.argv = {"sh", "-c", "read line; echo \"$line\"; exit 4"}, .interactive = true});
    EXPECT_FALSE(p.ended());  // blocked on its input
    p.send("last\n");
    auto deadline = support::Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (!p.ended() && support::Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(p.ended());
    EXPECT_EQ(p.wait(), 4);
    EXPECT_EQ(p.out(), "last\n");
}

TEST(FilledFile, HoldsExactlyTheSizeOfTheFillAndGoesWithTheObject) {
    constexpr long long MIB = 1 << 20;
    for (long long size : {0LL, 1LL, MIB - 1, MIB, MIB + 3, 3 * MIB}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string path;
        {
            support::FilledFile file("/tmp/itron-filled", size, 'q');
            path = file.path();
            EXPECT_TRUE(path.starts_with("/tmp/itron-filled-"));
            std::string bytes = support::read_file(path);
            EXPECT_EQ(static_cast<long long>(bytes.size()), size);
            EXPECT_EQ(bytes.find_first_not_of('q'), std::string::npos);
        }
        struct stat st;
        EXPECT_NE(stat(path.c_str(), &st), 0);
    }
}

TEST(FilledFile, OneThatCannotBeMadeThrows) {
    EXPECT_THROW(support::FilledFile("/nonexistent-dir/image", 1, 'x'), support::Failure);
}

}  // namespace
