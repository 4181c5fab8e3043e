// hello through the fake lowlib layer: what it echoes, and the errno that it shows after
// the open line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console_program.h"
#include "fake_lowlib.h"
#include "libc/lowlib_calls.h"

namespace {

namespace lfn = libc::lowlib_fn;
using fakes::FakeLowlib;
using fakes::LowlibCall;
using programs_test::run_program;

// A layer whose open gives `result` and leaves `error_word`; the writes after the open
// leave the error words listed, one per write, and then the error word alone.
class Layer {
  public:
    // Both handlers capture this, so a Layer must stay where it was built: in a copied or moved
    // one they would still work on the first object's counters and marks.
    Layer(int result, int error_word, std::vector<int> after_open = {})
        : write_marks(std::move(after_open)) {
        lowlib.answer_with(lfn::open, [this, result, error_word](int*) {
            opened = true;
            FakeLowlib::set_error_word(error_word);
            return result;
        });
        lowlib.answer_with(lfn::write, [this](int* words) {
            // Writes before the open leave the error word alone. With marks {-5, -11} the first
            // write after the open sets -5, the second sets -11, and later ones find the list used
            // up and leave -11 standing.
            if (opened && writes_after_open < write_marks.size()) {
                FakeLowlib::set_error_word(write_marks[writes_after_open]);
            }
            if (opened) {
                ++writes_after_open;
            }
            // Answers with the full length asked for, so the program never sees a short write.
            return words[2];
        });
    }

    FakeLowlib lowlib;

  private:
    std::vector<int> write_marks;
    // Counts each write since the open, even past the end of write_marks, and doubles as the index
    // of the next mark.
    size_t writes_after_open = 0;
    bool opened = false;
};

// The arguments and environment strings must come out as data: "%d%s%x" passes through unchanged,
// and an empty string still takes a line of its own. With argc 0 there is no program name to echo,
// so envp follows the count directly.
TEST(Hello, EchoesArgumentsAndEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string echoed;
    };
    const Case cases[] = {
        {"argc 0", {}, {"HOME=/"}, "argc = 0\nenvp\nHOME=/\n"},
        {"an empty environment", {"hello"}, {}, "argc = 1\nhello\nenvp\n"},
        {"arguments holding percent signs",
         {"hello", "100%", "%d%s%x", "%"},
         {"P=%s%%"},
         "argc = 4\nhello\n100%\n%d%s%x\n%\nenvp\nP=%s%%\n"},
        {"empty strings", {"hello", ""}, {""}, "argc = 2\nhello\n\nenvp\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer(3, 0);
        EXPECT_EQ(run_program(c.args, c.env), 0);
        EXPECT_EQ(layer.lowlib.written(1),
                  c.echoed + "Hello World\nopen(\"hoge\") = 3\nerrno = 0\n");
        std::vector<LowlibCall> opens = layer.lowlib.calls_of(lfn::open);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].bytes, "hoge");
        // The first word is the length of the name without its terminating NUL, 4 for "hoge".
        EXPECT_EQ(opens[0].words[0], 4);
        EXPECT_EQ(opens[0].words[2], 0) << "flags";
        EXPECT_EQ(opens[0].words[3], 0) << "mode";
        EXPECT_TRUE(layer.lowlib.calls_of(lfn::close).empty()) << "the descriptor stays open";
    }
}

// The open line's printf writes twice (the line, then its final flush), and each write
// rewrites errno; the errno line shows what the last of them left.
TEST(Hello, ErrnoLineShowsWhatTheOpenLinesWritesLeft) {
    struct Case {
        const char* name;
        int open_result;
        int open_error_word;
        std::vector<int> write_error_words;  // for the writes from the open line on
        std::string tail;
    };
    // The error word is the negated errno: -2 shows as errno = 2. In the case with {-6, 0} the
    // open leaves -4, the line's write -6 and its flush 0, so errno = 0 is shown. In the last case
    // the two -2 marks go to the open line; -70 and -71 arrive with the errno line's own writes,
    // when its text is already formed.
    const Case cases[] = {
        {"failed open, writes leave the error word",
         -1,
         -2,
         {},
         "open(\"hoge\") = -1\nerrno = 2\n"},
        {"successful open", 0, 0, {}, "open(\"hoge\") = 0\nerrno = 0\n"},
        {"failed open, the line's writes change the error word",
         -1,
         -2,
         {-5, -11},
         "open(\"hoge\") = -1\nerrno = 11\n"},
        {"successful open, the line's last write clears it",
         4,
         -4,
         {-6, 0},
         "open(\"hoge\") = 4\nerrno = 0\n"},
        {"successful open, the line's last write sets it",
         3,
         0,
         {0, -13},
         "open(\"hoge\") = 3\nerrno = 13\n"},
        {"the errno line's own writes come too late",
         -1,
         -2,
         {-2, -2, -70, -71},
         "open(\"hoge\") = -1\nerrno = 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer(c.open_result, c.open_error_word, c.write_error_words);
        EXPECT_EQ(run_program({"hello"}, {}), 0);
        EXPECT_EQ(layer.lowlib.written(1), "argc = 1\nhello\nenvp\nHello World\n" + c.tail);
        std::vector<std::string> writes = layer.lowlib.writes(1);
        // Guards the unsigned subtractions below, which would wrap with fewer than four writes.
        // The last four are the open line, its empty flush, the errno line and its empty flush.
        ASSERT_GE(writes.size(), 4u);
        EXPECT_EQ(writes[writes.size() - 4], c.tail.substr(0, c.tail.find('\n') + 1));
        EXPECT_EQ(writes[writes.size() - 3], "");
    }
}

TEST(Hello, ExampleRun) {
    // No marks are given, so the -2 left by the failed open is still the error word when the errno
    // line is formed.
    Layer layer(-1, -2);
    EXPECT_EQ(run_program({"hello", "a b", "50%"}, {"PATH=/bin", "LANG=C"}), 0);
    EXPECT_EQ(layer.lowlib.written(1), programs_test::expected_output("hello_example.txt"));
}

}  // namespace
