// The pager through the fake lowlib layer: a file on descriptor 3, keys on descriptor 0,
// a terminal that answers the window-size query with scripted row counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console_program.h"
#include "fake_lowlib.h"
#include "libc/lowlib_calls.h"
#include "pager/pager.h"

namespace {

namespace lfn = libc::lowlib_fn;
using fakes::FakeLowlib;
using fakes::LowlibCall;
using programs_test::run_program;

// Outputs are compared byte for byte, so the spelling here has to match what the pager writes.
const std::string PROMPT = "Type any charcter for next page: ";
// The fake open gives this descriptor by default and the file's bytes are provided on it, so both
// sides have to use the same number.
constexpr int FILE_FD = 3;

// "line a\n" up to "line b\n".
std::string lines(int a, int b) {
    // Both ends are included, so lines(25, 30) is six lines; when a is greater than b the text is
    // empty.
    std::string text;
    for (int i = a; i <= b; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

std::string numbered(int n) { return lines(1, n); }

// A prompt answered by a key other than q or Q.
std::string next(const std::string& page) { return page + PROMPT + "\n"; }

// Screen, keyboard and file in one fake. The handlers read the public fields at each call, so a
// test may set them after construction but before it runs the pager. They also capture this, so a
// Terminal must not be copied or moved.
class Terminal {
  public:
    Terminal() {
        lowlib.answer_with(lfn::fcntl, [this](int* words) {
            ++queries;
            // The fields after the row count are noise the pager must not read.
            pager::window_size record{0, 0xFFFF, 0xFFFF, 0xFFFF};
            // The counter has already been raised, so query n takes rows[n - 1] and queries past
            // the end repeat the last entry: {25, 25, 3} answers 25, 25, 3, 3 and so on. The list
            // must not be empty, or the index would wrap.
            record.rows = rows[std::min(queries, rows.size()) - 1];
            // When this is false the caller's record keeps whatever it held before the query,
            // while the query itself can still report success.
            if (fill_record) {
                // The third word is the address of the caller's record, widened to pointer size
                // before the cast.
                std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(words[2])), &record,
                            sizeof record);
            }
            return query_result;
        });
        lowlib.answer_with(lfn::open, [this](int*) { return open_result; });
        lowlib.answer(lfn::close, 0);
    }

    // Pages `file` with `keys` typed; each prompt read past the keys gets key_end.
    int page(const std::string& file, const std::string& keys, int file_end = 0, int key_end = 0) {
        // file_end and key_end are what read gives once the bytes have run out: 0 for a plain end,
        // a negative number for a failure.
        lowlib.provide_input(FILE_FD, file, file_end);
        lowlib.provide_input(0, keys, key_end);
        return run_program({"pager", "notes.txt"}, {});
    }

    std::vector<LowlibCall> reads_from(int fd) const {
        std::vector<LowlibCall> found;
        for (const LowlibCall& call : lowlib.calls_of(lfn::read)) {
            // A read's first word is its descriptor. The calls keep their order, so keys come back
            // in the order in which they were typed.
            if (call.words[0] == fd) {
                found.push_back(call);
            }
        }
        return found;
    }

    FakeLowlib lowlib;
    std::vector<unsigned short> rows = {25};  // one per query; the last one repeats
    size_t queries = 0;
    int query_result = 0;
    bool fill_record = true;
    int open_result = FILE_FD;
};

// One whole run of the pager. The expected text is everything written to descriptor 1, prompts
// included. The two end values stand last with defaults so that cases with a plain end can omit
// them.
struct PageCase {
    const char* name;
    std::vector<unsigned short> rows;
    std::string file;
    std::string keys;
    std::string expected;
    int status;
    int file_end = 0;
    int key_end = 0;
};

void check_pages(const std::vector<PageCase>& cases) {
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Terminal for each case starts the query count, the input and the recorded calls
        // afresh.
        Terminal t;
        t.rows = c.rows;
        int status = t.page(c.file, c.keys, c.file_end, c.key_end);
        EXPECT_EQ(t.lowlib.written(1), c.expected);
        EXPECT_EQ(status, c.status);
        // One byte per read, from the file and from the keyboard alike.
        for (const LowlibCall& call : t.lowlib.calls_of(lfn::read)) {
            EXPECT_EQ(call.words[2], 1);
        }
    }
}

// A page holds one line less than the rows, and rows above 40 count as 40: 25 rows split 30 lines
// into 24 and 6, and 60 rows show 39. The last page has a prompt too, so a run needs one key per
// page. A page that fills exactly at the last line does not yet know that the file has ended,
// which is why 24 lines on 25 rows give a second, empty page and need two keys.
TEST(Pager, ShowsRowsLessOneLinesPerPage) {
    check_pages({
        {"25 rows", {25}, numbered(30), "ab", next(lines(1, 24)) + next(lines(25, 30)), 0},
        {"60 rows show 39", {60}, numbered(50), "ab", next(lines(1, 39)) + next(lines(40, 50)), 0},
        {"40 rows", {40}, numbered(45), "ab", next(lines(1, 39)) + next(lines(40, 45)), 0},
        {"41 rows count as 40",
         {41},
         numbered(45),
         "ab",
         next(lines(1, 39)) + next(lines(40, 45)),
         0},
        {"2 rows", {2}, numbered(2), "abc", next(lines(1, 1)) + next(lines(2, 2)) + next(""), 0},
        {"3 lines", {25}, numbered(3), "a", next(numbered(3)), 0},
        {"exactly 24 lines: an empty last page",
         {25},
         numbered(24),
         "ab",
         next(numbered(24)) + next(""),
         0},
        {"empty file", {25}, "", "a", next(""), 0},
        {"last line without a newline", {25}, "one\ntwo", "a", next("one\ntwo\n"), 0},
        {"empty lines count as lines", {3}, "\n\nx\n", "ab", next("\n\n") + next("x\n"), 0},
        {"a NUL ends what is shown of a line",
         {25},
         std::string("ab\0cd\nef\n", 9),
         "a",
         next("ab\nef\n"),
         0},
        {"a resize takes effect at the next line",
         {25, 25, 3},
         numbered(5),
         "abc",
         next(lines(1, 2)) + next(lines(3, 4)) + next(lines(5, 5)),
         0},
        {"rows 0 or 1: empty pages until the terminal grows",
         {0, 1, 1, 25},
         numbered(3),
         "abcd",
         next("") + next("") + next("") + next(numbered(3)),
         0},
    });
}

// A piece that reaches 1024 bytes stops before the newline is read. After a line of exactly 1024
// bytes that newline is left for the next piece and shows as an empty line. 2500 bytes make 1024 +
// 1024 + 452, and on 3 rows the first two pieces fill the page and the 452 go to the next.
TEST(Pager, CutsLongLinesIntoPiecesOf1024Bytes) {
    const std::string a1024(1024, 'a');
    const std::string b1024(1024, 'b');
    check_pages({
        {"exactly 1024 bytes: the line, then an empty line",
         {25},
         a1024 + "\n",
         "a",
         next(a1024 + "\n\n"),
         0},
        {"2500 bytes: two pieces of 1024 and the rest",
         {25},
         std::string(2500, 'b') + "\nz\n",
         "a",
         next(b1024 + "\n" + b1024 + "\n" + std::string(452, 'b') + "\nz\n"),
         0},
        {"each piece takes a row",
         {3},
         std::string(2500, 'b') + "\n",
         "ab",
         next(b1024 + "\n" + b1024 + "\n") + next(std::string(452, 'b') + "\n"),
         0},
    });
}

// After "thr" the read gives -5, so the line's three bytes are dropped, whereas a plain end of
// file would show them as a last line. The run still goes through the last prompt and ends with
// status 0, as after a normal end.
TEST(Pager, ReadErrorEndsTheFileAndHidesThePartialLine) {
    check_pages({
        {"in the middle of a line", {25}, "one\ntwo\nthr", "a", next("one\ntwo\n"), 0, -5},
        {"at the first byte", {25}, "", "a", next(""), 0, -5},
    });
}

// The last prompt is a bare PROMPT rather than next(), because no newline follows a quit. The
// status is 1 even when the whole file has been shown.
TEST(Pager, QuitKeysEndWithStatusOneAndNoNewline) {
    check_pages({
        {"q at the first prompt", {25}, numbered(30), "q", lines(1, 24) + PROMPT, 1},
        {"Q at the first prompt", {25}, numbered(30), "Q", lines(1, 24) + PROMPT, 1},
        {"q at the last prompt",
         {25},
         numbered(30),
         "aq",
         next(lines(1, 24)) + lines(25, 30) + PROMPT,
         1},
        {"Q at the last prompt",
         {25},
         numbered(30),
         "aQ",
         next(lines(1, 24)) + lines(25, 30) + PROMPT,
         1},
        {"q at the prompt of an empty file", {25}, "", "q", PROMPT, 1},
        {"q while the terminal has no rows", {0}, numbered(3), "aq", next("") + PROMPT, 1},
    });
}

// An end (0) and a failure (-1) of the key read have the same outcome: status 1 with the output
// stopping right after the prompt.
TEST(Pager, KeyboardThatEndsOrFailsQuitsAsQWould) {
    check_pages({
        {"no key at all", {25}, numbered(30), "", lines(1, 24) + PROMPT, 1},
        {"keys run out before the last prompt",
         {25},
         numbered(30),
         "a",
         next(lines(1, 24)) + lines(25, 30) + PROMPT,
         1},
        {"the key read fails", {25}, numbered(3), "", numbered(3) + PROMPT, 1, 0, -1},
    });
}

TEST(Pager, EachPromptTakesOneKey) {
    // Thirty lines on the default 25 rows make two pages, hence two prompts. Had the q been taken,
    // the status would be 1.
    Terminal t;
    // A page and the last prompt take a and b; the rest of the keys is never read.
    EXPECT_EQ(t.page(numbered(30), "abcq"), 0);
    std::vector<LowlibCall> keys = t.reads_from(0);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].bytes, "a");
    EXPECT_EQ(keys[1].bytes, "b");
}

TEST(Pager, WhileTheTerminalHasNoRowsTheFileIsNotRead) {
    Terminal t;
    // Neither 0 nor 1 row leaves room for a line, so each query leads straight to a prompt: a and
    // b go on, q quits at the third. That gives three queries and no read of the file.
    t.rows = {0, 1, 0};
    EXPECT_EQ(t.page(numbered(3), "abq"), 1);
    EXPECT_EQ(t.lowlib.written(1), next("") + next("") + PROMPT);
    EXPECT_TRUE(t.reads_from(FILE_FD).empty());
    EXPECT_EQ(t.queries, 3u);
}

TEST(Pager, ClosesTheFileBeforeTheLastPrompt) {
    Terminal t;
    EXPECT_EQ(t.page(numbered(3), "a"), 0);
    const std::vector<LowlibCall>& calls = t.lowlib.calls();
    // The size of the list stands for "not found", so the ASSERT_LT below fails if there was no
    // close at all.
    size_t close_at = calls.size();
    size_t prompt_at = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].number == lfn::close) {
            // Compares the whole word list, so close must get the descriptor and nothing else.
            EXPECT_EQ(calls[i].words, std::vector<int>{FILE_FD});
            close_at = i;
        }
        // Matches a write that holds exactly the prompt. Three lines fit on one page, so the run's
        // single prompt is also its last.
        if (calls[i].number == lfn::write && calls[i].bytes == PROMPT) {
            prompt_at = i;
        }
    }
    ASSERT_LT(close_at, calls.size());
    EXPECT_LT(close_at, prompt_at);
    EXPECT_EQ(t.lowlib.calls_of(lfn::close).size(), 1u);
}

// Calls screen_rows directly, without running the program, to check the cap of 40 and what it
// falls back to.
TEST(Pager, WindowSizeQuery) {
    struct Case {
        const char* name;
        int result;
        bool filled;
        unsigned short rows;
        int expected;
    };
    // 65535 must give 40, which it would not if the count were read as a signed 16-bit number, -1.
    // A failed query gives 24 although its record says 3, so the result has to be checked first. A
    // reported 0 stays 0 while an unfilled record gives 24, so 0 cannot serve as the sign of a
    // missing answer.
    const Case cases[] = {
        {"25 rows", 0, true, 25, 25},
        {"40 rows", 0, true, 40, 40},
        {"more than 40", 0, true, 41, 40},
        {"the largest row count", 0, true, 65535, 40},
        {"no rows", 0, true, 0, 0},
        {"one row", 0, true, 1, 1},
        {"failed query: its record is not used", -1, true, 3, 24},
        {"query that fills nothing", 0, false, 3, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        t.query_result = c.result;
        t.fill_record = c.filled;
        t.rows = {c.rows};
        EXPECT_EQ(pager::screen_rows(), c.expected);
        std::vector<LowlibCall> queries = t.lowlib.calls_of(lfn::fcntl);
        ASSERT_EQ(queries.size(), 1u);
        // The query goes to descriptor 1, the one on which the pages are written.
        EXPECT_EQ(queries[0].words[0], 1);
        EXPECT_EQ(queries[0].words[1], 0x130000);
    }
}

TEST(Pager, PagingAShortFileOnFourRows) {
    Terminal t;
    // Four rows show three lines a page: the first line, the empty one and the third, then the
    // fourth and fifth. The two pages take the two keys, and the percent signs must pass through
    // as plain text.
    t.rows = {4};
    EXPECT_EQ(t.page("first line\n\nthird with 100% and %d\nfourth\nfifth\n", "ab"), 0);
    EXPECT_EQ(t.lowlib.written(1), programs_test::expected_output("pager_four_rows.txt"));
}

TEST(ReadLine, TakesOneLineAByteAtATime) {
    struct Case {
        const char* name;
        std::string input;
        int end;  // what read gives after the input
        int max;
        int result;
        std::string line;
        size_t reads;
    };
    // The result counts the bytes taken, newline included, though the newline is not stored:
    // "abc\n" gives 4 with "abc" in the buffer. A line cut at max 4 also gives 4, so the count
    // alone does not tell whether a newline was read. End of file gives 0 and a failure its
    // negative number, even after part of a line; "ab" then takes three reads, the last being the
    // one that fails.
    const Case cases[] = {
        {"a line", "abc\nrest", 0, 1024, 4, "abc", 4},
        {"an empty line", "\nrest", 0, 1024, 1, "", 1},
        {"end of file", "", 0, 1024, 0, "", 1},
        {"a last line without newline", "abc", 0, 1024, 3, "abc", 4},
        {"cut at max", "abcdef\n", 0, 4, 4, "abcd", 4},
        {"the newline just after max stays", "abcd\n", 0, 4, 4, "abcd", 4},
        {"max 0 reads nothing", "abc\n", 0, 0, 0, "", 0},
        {"negative max reads nothing", "abc\n", 0, -3, 0, "", 0},
        {"a failure after part of a line", "ab", -5, 1024, -5, "ab", 3},
        {"a failure at once", "", -9, 1024, -9, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLowlib lowlib;
        lowlib.provide_input(FILE_FD, c.input, c.end);
        // Guard bytes after the line's room catch a write past buf[max].
        std::vector<char> buf(1024 + 1 + 16, '~');
        // The bytes allowed plus the terminating NUL. A negative max counts as 0 and still needs
        // one byte: max 4 gives 5, max -3 gives 1.
        int room = std::max(c.max, 0) + 1;
        EXPECT_EQ(pager::read_line(FILE_FD, buf.data(), c.max), c.result);
        EXPECT_EQ(std::string(buf.data(), c.line.size()), c.line);
        // The terminator is due in every case, also after a failure and when nothing may be read.
        EXPECT_EQ(buf[c.line.size()], '\0');
        for (size_t i = static_cast<size_t>(room); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '~') << "byte " << i;
        }
        std::vector<LowlibCall> reads = lowlib.calls_of(lfn::read);
        // The count shows that nothing is read ahead: at max 4 there are four reads, and the fifth
        // byte stays for the next call.
        EXPECT_EQ(reads.size(), c.reads);
        for (const LowlibCall& call : reads) {
            EXPECT_EQ(call.words[2], 1);
        }
    }
}

TEST(PagerCommandLine, UsageAndOpenFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int open_result;
        std::string expected;
        size_t opens;
    };
    // With argc 0 there is no name to print, so the usage line falls back to "pager". A file that
    // cannot be opened is reported by its name alone.
    const Case cases[] = {
        {"no argument", {"pager"}, FILE_FD, "Usage: pager file\n", 0},
        {"no argument, another program name", {"./pg"}, FILE_FD, "Usage: ./pg file\n", 0},
        {"argc 0", {}, FILE_FD, "Usage: pager file\n", 0},
        {"a missing file", {"pager", "x"}, -1, "x\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        t.open_result = c.open_result;
        // Both kinds of failure end with -1, which keeps them apart from the 1 of a quit, and both
        // end before any key, file byte or window size is asked for.
        EXPECT_EQ(run_program(c.args, {}), -1);
        EXPECT_EQ(t.lowlib.written(1), c.expected);
        EXPECT_EQ(t.lowlib.calls_of(lfn::open).size(), c.opens);
        EXPECT_TRUE(t.lowlib.calls_of(lfn::read).empty());
        EXPECT_TRUE(t.lowlib.calls_of(lfn::fcntl).empty());
    }
}

TEST(PagerCommandLine, OpensOnlyTheFirstFile) {
    Terminal t;
    // The input is set up here because Terminal::page passes a fixed command line with a single
    // file name.
    t.lowlib.provide_input(FILE_FD, numbered(2));
    t.lowlib.provide_input(0, "a");
    EXPECT_EQ(run_program({"pager", "first", "second"}, {}), 0);
    std::vector<LowlibCall> opens = t.lowlib.calls_of(lfn::open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].bytes, "first");
    // The length of "first", so the second argument has no part in the call.
    EXPECT_EQ(opens[0].words[0], 5);
    EXPECT_EQ(opens[0].words[2], 0) << "flags";
    EXPECT_EQ(opens[0].words[3], 0) << "mode";
    EXPECT_EQ(t.lowlib.written(1), next(numbered(2)));
}

}  // namespace
