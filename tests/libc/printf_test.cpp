/*
 * Checks the formatted-output calls through the writes a fake low-level layer records. The first
 * table prints to the standard streams and compares the exact sequence of writes, empty ones
 * included; the second formats to a separate stream on descriptor 9 and compares the joined text
 * and the returned length. The last test follows errno across a failing and a succeeding write.
 * Each table case builds its own fake, so its record holds that case alone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "libc/stdlib.h"
#include "libc_errno.h"
#include "stream_fixture.h"

namespace {

using streams::GuardedFile;
using streams::Streams;
using streams::Writes;

// Every stream write goes to descriptor 1 here; what it carried, in order.
struct SequenceCase {
    const char* name;
    std::function<void()> print;
    // One entry per write call. An empty string is a write of length 0, made by the flush at the
    // end of a print when no byte is waiting.
    Writes writes;
};

TEST(PrintfWrites, FlushAtNewlinesAfterStringsAndAtTheEnd) {
    // Exactly fills the buffer, so the 1024th byte sends it and the closing flush finds nothing:
    // {full, ""}. One byte more leaves "b" for that flush.
    const std::string full(1024, 'a');
    const std::string over = full + "b";
    const SequenceCase cases[] = {
        {"string then newline", [] { libc::printf("x%s\n", "ab"); }, {"xab", "\n", ""}},
        {"Hello World", [] { libc::printf("Hello World\n"); }, {"Hello World\n", ""}},
        {"empty format", [] { libc::printf(""); }, {""}},
        {"two lines", [] { libc::printf("a\nb\n"); }, {"a\n", "b\n", ""}},
        {"text after the last newline", [] { libc::printf("a\nbc"); }, {"a\n", "bc"}},
        {"empty string argument", [] { libc::printf("%s", ""); }, {"", ""}},
        {"two strings", [] { libc::printf("%s%s", "a", "b"); }, {"a", "b", ""}},
        {"number line", [] { libc::printf("argc = %d\n", 3); }, {"argc = 3\n", ""}},
        {"full buffer", [&] { libc::printf(full.c_str()); }, {full, ""}},
        {"one past full", [&] { libc::printf(over.c_str()); }, {full, "b"}},
        {"standard error shares descriptor 1",
         [] { libc::fprintf(&libc::__file_table__[2], "e%d\n", 5); },
         {"e5\n", ""}},
        {"standard output through fprintf",
         [] { libc::fprintf(&libc::__file_table__[1], "%s!", "hi"); },
         {"hi", "!"}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeLowlib lowlib;
        // The stream table is global and outlives the case, so it is set up afresh before each
        // print.
        libc::init_device();
        c.print();
        EXPECT_EQ(lowlib.writes(1), c.writes);
        // Equal totals mean that no other low-level call was made, nor a write to another
        // descriptor.
        EXPECT_EQ(lowlib.calls().size(), c.writes.size());
        for (const std::string& w : c.writes) {
            size_t newline = w.find('\n');
            // A newline sends the buffer at once, so it can only be the last byte of a write:
            // "a\nb\n" goes out as "a\n", then "b\n", then the empty flush.
            EXPECT_TRUE(newline == std::string::npos || newline == w.size() - 1) << w;
        }
        EXPECT_EQ(libc::__file_table__[1].count, 0);
    }
}

struct FormatCase {
    const char* name;
    std::function<int(libc::FILE*)> print;
    std::string text;
};

// The format cases go to a stream of their own; the result is the number of bytes.
TEST(PrintfFormats, Conversions) {
    const char lone_percent[] = "ab%\0%d";  // nothing past the NUL may be read
    // An unknown letter after a percent sign prints the sign, drops that letter and takes no
    // argument. So "%5d|%d" with 7 prints "%", loses the 5, copies "d|" and gives the 7 to the
    // second conversion: "%d|7". By the same rule "100%%" prints "100%".
    const FormatCase cases[] = {
        {"d negative", [](libc::FILE* f) { return libc::fprintf(f, "%d", -5); }, "-5"},
        {"d zero", [](libc::FILE* f) { return libc::fprintf(f, "%d", 0); }, "0"},
        {"d positive", [](libc::FILE* f) { return libc::fprintf(f, "%d", 1230); }, "1230"},
        {"d most negative", [](libc::FILE* f) { return libc::fprintf(f, "%d", INT_MIN); },
         "-2147483648"},
        {"d most positive", [](libc::FILE* f) { return libc::fprintf(f, "%d", INT_MAX); },
         "2147483647"},
        {"x 255", [](libc::FILE* f) { return libc::fprintf(f, "%x", 255); }, "FF"},
        {"x -1", [](libc::FILE* f) { return libc::fprintf(f, "%x", -1); }, "FFFFFFFF"},
        {"x zero", [](libc::FILE* f) { return libc::fprintf(f, "%x", 0); }, "0"},
        {"x 0xABCDEF", [](libc::FILE* f) { return libc::fprintf(f, "%x", 0xABCDEF); }, "ABCDEF"},
        {"o 8", [](libc::FILE* f) { return libc::fprintf(f, "%o", 8); }, "10"},
        {"o -1", [](libc::FILE* f) { return libc::fprintf(f, "%o", -1); }, "37777777777"},
        {"o zero", [](libc::FILE* f) { return libc::fprintf(f, "%o", 0); }, "0"},
        {"s", [](libc::FILE* f) { return libc::fprintf(f, "<%s>", "ab"); }, "<ab>"},
        {"s is not formatted again", [](libc::FILE* f) { return libc::fprintf(f, "%s", "1%d"); },
         "1%d"},
        {"q takes no argument", [](libc::FILE* f) { return libc::fprintf(f, "%q%d", 4); }, "%4"},
        {"no widths", [](libc::FILE* f) { return libc::fprintf(f, "%5d|%d", 7); }, "%d|7"},
        {"no length modifiers", [](libc::FILE* f) { return libc::fprintf(f, "%ld%d", 6); }, "%d6"},
        {"c is not known", [](libc::FILE* f) { return libc::fprintf(f, "%c%d", 9); }, "%9"},
        {"doubled percent", [](libc::FILE* f) { return libc::fprintf(f, "100%%"); }, "100%"},
        {"lone percent at the end",
         [&](libc::FILE* f) { return libc::fprintf(f, lone_percent, 1); }, "ab%"},
        {"only a percent", [](libc::FILE* f) { return libc::fprintf(f, "%"); }, "%"},
        {"mixed", [](libc::FILE* f) { return libc::fprintf(f, "%d %x %o %s.", -1, 16, 9, "z"); },
         "-1 10 11 z."},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeLowlib lowlib;
        GuardedFile out(9);
        // The result counts bytes produced, not arguments: "-1 10 11 z." gives 11.
        EXPECT_EQ(c.print(&out.file), static_cast<int>(c.text.size()));
        // The writes are joined here, because a string argument is flushed on its own and splits
        // the text: "<%s>" takes more than one write.
        EXPECT_EQ(lowlib.written(9), c.text);
        EXPECT_TRUE(out.guard_intact());
    }
}

// A write answered with -5 leaves errno at 5, the negated result.
TEST_F(Streams, ThePrintfWritesRewriteErrno) {
    lowlib.answer(libc::lowlib_fn::write, 0, -5);
    libc::errno = 0;
    libc::printf("x\n");
    EXPECT_EQ(libc::errno, 5);

    // Success rewrites errno too: the 5 left by the failure above becomes 0, so a caller must read
    // errno before it prints again.
    lowlib.answer(libc::lowlib_fn::write, 0, 0);
    libc::printf("y\n");
    EXPECT_EQ(libc::errno, 0);
}

}  // namespace
