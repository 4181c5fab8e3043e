/*
 * Checks single-character input on a fake system layer that supplies the bytes and records each
 * read. The same layer shows what must not happen: reading ahead, or touching the output buffer of
 * the stream that is read.
 */
#include <gtest/gtest.h>

#include "libc/stdlib.h"
#include "libc_errno.h"
#include "stream_fixture.h"

namespace {

using streams::GuardedFile;

// End of input and a failed read give the same marker, and asking again after the end repeats it.
// Bytes from 128 up arrive negative, 0x80 as -128.
TEST(Readchar, ReturnsTheByteSignExtendedThenTheEndMarker) {
    struct Case {
        const char* name;
        std::string input;
        int end_result;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"letters then end of file", "ab", 0, {'a', 'b', libc::READCHAR_END}},
        {"high bytes", "\x7F\x80\xFF", 0, {127, -128, -1, libc::READCHAR_END}},
        {"NUL byte", std::string(1, '\0'), 0, {0, libc::READCHAR_END}},
        {"failure", "", -1, {libc::READCHAR_END, libc::READCHAR_END}},
        {"end stays end", "", 0, {libc::READCHAR_END, libc::READCHAR_END}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeLowlib lowlib;
        lowlib.provide_input(0, c.input, c.end_result);
        std::vector<int> got;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            got.push_back(libc::readchar(0));
        }
        EXPECT_EQ(got, c.expected);
        // One read of one byte per call: no buffering.
        auto reads = lowlib.calls_of(libc::lowlib_fn::read);
        ASSERT_EQ(reads.size(), c.expected.size());
        for (const auto& read : reads) {
            EXPECT_EQ(read.words[0], 0);
            EXPECT_EQ(read.words[2], 1);
        }
    }
}

TEST(Readchar, AFailedReadLeavesItsErrnoAndNoByte) {
    fakes::FakeLowlib lowlib;
    // The error word is -9, and errno receives it with the sign reversed.
    lowlib.provide_input(0, "", -1, -9);
    EXPECT_EQ(libc::readchar(0), libc::READCHAR_END);
    EXPECT_EQ(libc::errno, 9);
}

TEST(Getc, ReadsFromTheStreamsDescriptorAndLeavesItsBufferAlone) {
    fakes::FakeLowlib lowlib;
    lowlib.provide_input(5, "q");
    GuardedFile in(5);
    // Leaves one byte pending in the stream's buffer, so the test can tell whether getc consumes
    // or flushes it.
    libc::putc('w', &in.file);
    EXPECT_EQ(libc::getc(&in.file), 'q');
    EXPECT_EQ(libc::getc(&in.file), libc::READCHAR_END);
    EXPECT_EQ(in.file.count, 1);
    EXPECT_TRUE(lowlib.writes(5).empty());
}

}  // namespace
