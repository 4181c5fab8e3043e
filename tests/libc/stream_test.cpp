/*
 * Checks the byte and string output calls on a single stream record, looking at both the writes
 * the fake layer receives and the bytes still waiting in the buffer. Bytes gather in the buffer
 * until a newline, a full buffer or a flush sends them, after which the count is back at 0. Guard
 * bytes behind the buffer show whether a store ran past its end.
 */
#include <gtest/gtest.h>

#include "libc/stdlib.h"
#include "stream_fixture.h"

namespace {

using streams::GuardedFile;
using streams::Streams;
using streams::Writes;

// The fake records call arguments as int words, so a buffer address is cut to an int before it is
// compared.
int addr(const void* p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }

TEST_F(Streams, PutcStoresTheByteAndWritesAtTheNewline) {
    GuardedFile out(7);
    EXPECT_EQ(libc::putc('a', &out.file), 'a');
    EXPECT_EQ(out.file.count, 1);
    EXPECT_EQ(out.file.buf[0], 'a');
    EXPECT_EQ(libc::putc('b', &out.file), 'b');
    EXPECT_TRUE(lowlib.calls().empty());

    EXPECT_EQ(libc::putc('\n', &out.file), '\n');
    EXPECT_EQ(lowlib.writes(7), Writes({"ab\n"}));
    // The write is given the stream's own buffer from its start, not a copy.
    EXPECT_EQ(lowlib.calls()[0].words[1], addr(out.file.buf));
    EXPECT_EQ(out.file.count, 0);
    EXPECT_EQ(out.file.spare, 0);
}

// 0x141 has the low byte 0x41, 'A', and -56 is stored as 256 - 56 = 200, or 0xC8. The return value
// stays the full int that was passed.
TEST_F(Streams, PutcStoresTheLowByteAndReturnsWhatItWasGiven) {
    GuardedFile out(7);
    EXPECT_EQ(libc::putc(0x141, &out.file), 0x141);
    EXPECT_EQ(libc::putc(-56, &out.file), -56);
    EXPECT_EQ(out.file.buf[0], 'A');
    // Plain char may be signed and would then read back as -56.
    EXPECT_EQ(static_cast<unsigned char>(out.file.buf[1]), 200);
    EXPECT_TRUE(lowlib.calls().empty());
    // 0x10A stores a newline, which ends its write like any other.
    libc::putc(0x10A, &out.file);
    EXPECT_EQ(lowlib.writes(7), Writes({"A\xC8\n"}));
}

TEST(StreamOutput, AFullBufferGoesOutInOneWrite) {
    struct Case {
        const char* name;
        int bufsize;
        int bytes;
        std::vector<int> write_lengths;
        int left_waiting;
    };
    // The fill level is held between 1 and 1024: level 0 sends each byte alone, and 2000 acts as
    // 1024. With level 4, nine bytes make two writes of 4 and leave one waiting.
    const Case cases[] = {
        {"one short of full", 1024, 1023, {}, 1023},
        {"exactly full", 1024, 1024, {1024}, 0},
        {"one past full", 1024, 1025, {1024}, 1},
        {"twice full", 1024, 2048, {1024, 1024}, 0},
        {"smaller fill level", 4, 9, {4, 4}, 1},
        // A zero record (before start-up) still never runs past its buffer.
        {"fill level 0", 0, 3, {1, 1, 1}, 0},
        {"fill level beyond the buffer", 2000, 1025, {1024}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeLowlib lowlib;
        GuardedFile out(4, c.bufsize);
        std::string sent;
        for (int i = 0; i < c.bytes; ++i) {
            // No newline occurs among these letters, so only the fill level can cause a write. As
            // 1024 is no multiple of 26, a buffer sent twice or skipped would break the sequence.
            char byte = static_cast<char>('a' + i % 26);
            sent += byte;
            libc::putc(byte, &out.file);
        }
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(out.file.count, c.left_waiting);
        Writes writes = lowlib.writes(4);
        std::vector<int> lengths;
        std::string written;
        for (const std::string& w : writes) {
            lengths.push_back(static_cast<int>(w.size()));
            written += w;
        }
        EXPECT_EQ(lengths, c.write_lengths);
        EXPECT_EQ(written, sent.substr(0, written.size()));
        // What waits must continue exactly where the written bytes stop.
        EXPECT_EQ(std::string(out.file.buf, out.file.count),
                  sent.substr(written.size(), out.file.count));
    }
}

TEST_F(Streams, UnderscorePutcOvertakesWaitingBytes) {
    GuardedFile out(3);
    libc::putc('a', &out.file);
    libc::putc('b', &out.file);
    // This call writes its byte straight away and leaves the buffer alone, so 'Z' arrives before
    // the 'a' and 'b' put earlier.
    EXPECT_EQ(libc::__putc('Z', &out.file), 'Z');
    EXPECT_EQ(lowlib.writes(3), Writes({"Z"}));
    EXPECT_EQ(out.file.count, 2);
    EXPECT_EQ(std::string(out.file.buf, 2), "ab");

    libc::fflush(&out.file);
    EXPECT_EQ(lowlib.writes(3), Writes({"Z", "ab"}));
}

TEST_F(Streams, FflushOfAnEmptyStreamWritesLengthZero) {
    GuardedFile out(6);
    libc::fflush(&out.file);
    ASSERT_EQ(lowlib.calls().size(), 1u);
    EXPECT_EQ(lowlib.calls()[0].number, libc::lowlib_fn::write);
    // An empty stream is not skipped: the write is made with length 0, which is why many expected
    // sequences end in "".
    EXPECT_EQ(lowlib.calls()[0].words, std::vector<int>({6, addr(out.file.buf), 0}));
    EXPECT_EQ(out.file.count, 0);
}

TEST(StreamOutput, FputsPutsEveryByteThenFlushes) {
    struct Case {
        const char* waiting;
        const char* str;
        int result;
        Writes writes;
    };
    // The result counts only the bytes of the string, not those already waiting: "xy" then "z"
    // returns 1 but goes out as one write of "xyz".
    const Case cases[] = {
        {"", "abc", 3, {"abc"}},       {"", "", 0, {""}},       {"", "a\nb", 3, {"a\n", "b"}},
        {"", "ab\n", 3, {"ab\n", ""}}, {"xy", "z", 1, {"xyz"}}, {"xy", "", 0, {"xy"}},
        {"", "50%d", 4, {"50%d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.waiting << "\" then \"" << c.str << '"');
        fakes::FakeLowlib lowlib;
        GuardedFile out(2);
        for (const char* p = c.waiting; *p != '\0'; ++p) {
            libc::putc(*p, &out.file);
        }
        EXPECT_TRUE(lowlib.calls().empty());
        EXPECT_EQ(libc::fputs(c.str, &out.file), c.result);
        EXPECT_EQ(lowlib.writes(2), c.writes);
        EXPECT_EQ(out.file.count, 0);
    }
}

}  // namespace
