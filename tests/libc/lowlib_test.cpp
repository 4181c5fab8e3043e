/*
 * Checks the stubs over the low-level system layer with a FakeLowlib that returns scripted results
 * and records call numbers and words. Beyond passing arguments and results through, each tested
 * stub that returns sets errno from the layer's separate error word, whatever the result was. The
 * exit stub is tested apart, because the fake ends that call with an exception.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fake_lowlib.h"
#include "libc/lowlib.h"
#include "libc_errno.h"

namespace {

using fakes::FakeLowlib;
using fakes::ProgramExited;

int addr(const void* p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }

char buffer[16];
const char path[] = "hoge";
const char longer_path[] = "dir/file.txt";

struct StubCase {
    const char* name;
    int number;
    std::function<int()> call;
    std::vector<int> words;
};

// open takes a path but passes its length first, without the NUL: 4 for "hoge" and 12 for
// "dir/file.txt". When the caller gives no mode, the last word is 0.
TEST(LowlibStubs, PassTheirWordsInOrderAndReturnTheLayersResult) {
    const StubCase cases[] = {
        {"open hoge", 23, [] { return libc::open(path, 0); }, {4, addr(path), 0, 0}},
        {"open with flags and mode",
         23,
         [] { return libc::open(longer_path, 0x42, 0644); },
         {12, addr(longer_path), 0x42, 0644}},
        {"close", 5, [] { return libc::close(3); }, {3}},
        {"read", 25, [] { return libc::read(0, buffer, 16); }, {0, addr(buffer), 16}},
        {"write", 39, [] { return libc::write(1, buffer, 5); }, {1, addr(buffer), 5}},
        {"fcntl", 10, [] { return libc::fcntl(1, 0x130000, buffer); }, {1, 0x130000, addr(buffer)}},
        {"brk", 40, [] { return libc::brk(reinterpret_cast<void*>(0x10200000)); }, {0x10200000}},
    };
    for (const StubCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLowlib lowlib;
        lowlib.answer(c.number, -77);
        EXPECT_EQ(c.call(), -77);
        ASSERT_EQ(lowlib.calls().size(), 1u);
        EXPECT_EQ(lowlib.calls()[0].number, c.number);
        EXPECT_EQ(lowlib.calls()[0].words, c.words);
    }
}

// errno is the negated error word, independent of the result: a call that returns 0 with error
// word -2 still sets errno to 2, and a failing call with word 0 clears it.
TEST(LowlibStubs, ErrnoIsRewrittenFromTheErrorWordAfterEveryCall) {
    struct Case {
        int result;
        int error_word;
        int expected_errno;
    };
    const Case cases[] = {{0, -2, 2}, {0, 0, 0}, {-1, -13, 13}, {5, -9, 9}, {-1, 0, 0}};
    for (const Case& c : cases) {
        FakeLowlib lowlib;
        // A leftover value that matches no expected errno, so a stub that skipped the update would
        // fail.
        libc::errno = 555;
        lowlib.answer(libc::lowlib_fn::close, c.result, c.error_word);
        EXPECT_EQ(libc::close(4), c.result);
        EXPECT_EQ(libc::errno, c.expected_errno);
    }
}

// Success does not reset errno here. The write leaves -2 from the failed open in the error word,
// so errno becomes 2 again although it was cleared in between and the write returned 5.
TEST(LowlibStubs, ErrnoFollowsAnErrorWordThatTheLayerLeftFromAnEarlierCall) {
    FakeLowlib lowlib;
    lowlib.answer(libc::lowlib_fn::open, -1, -2);
    lowlib.answer(libc::lowlib_fn::write, 5);  // leaves the error word alone
    EXPECT_EQ(libc::open(path, 0), -1);
    EXPECT_EQ(libc::errno, 2);
    libc::errno = 0;
    EXPECT_EQ(libc::write(1, buffer, 5), 5);
    EXPECT_EQ(libc::errno, 2);
}

TEST(LowlibStubs, ExitNeverComesBack) {
    FakeLowlib lowlib;
    // Becomes true only if _exit returns to its caller. The exception thrown by the fake skips
    // that assignment.
    bool went_on = false;
    try {
        libc::_exit(-1);
        went_on = true;
    } catch (const ProgramExited& exited) {
        EXPECT_EQ(exited.status, -1);
    }
    EXPECT_FALSE(went_on);
    EXPECT_EQ(lowlib.calls_of(libc::lowlib_fn::exit).size(), 1u);
}

}  // namespace
