// _main runs this binary's libc::main, whose behaviour each test sets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fake_lowlib.h"
#include "libc/file.h"
#include "libc/lowlib.h"
#include "libc/start.h"
#include "libc/stdlib.h"

namespace {

// Tests store lambdas here that capture their locals by reference, so each test must set its own
// before it calls run; one left from an earlier test refers to variables that are gone.
std::function<int(int, char**, char**)> program;

// Runs the start-up path to its end; returns the exit status.
int run(int argc, char** argv, char** envp) {
    // The fake layer turns the exit call into an exception, which unwinds through _main and brings
    // the status here. The -1000 below matches no status that a test expects.
    try {
        _main(argc, argv, envp);
    } catch (const fakes::ProgramExited& exited) {
        return exited.status;
    }
    ADD_FAILURE() << "_main came back";
    return -1000;
}

char arg0[] = "hello";
char arg1[] = "one";
char* argv[] = {arg0, arg1, nullptr};
char env0[] = "HOME=/";
char* envp[] = {env0, nullptr};

}  // namespace

int libc::main(int argc, char** argv_, char** envp_) {
    // Calling an empty std::function would throw, so a forgotten program is reported as a test
    // failure instead.
    if (!program) {
        ADD_FAILURE() << "no program set";
        return 0;
    }
    return program(argc, argv_, envp_);
}

namespace {

TEST(Start, TheTableAfterStartUp) {
    fakes::FakeLowlib lowlib;
    // Whatever a table held before, start-up sets every field but the buffers.
    for (libc::FILE& f : libc::__file_table__) {
        // Each of these values differs from the one expected after start-up, so a field left
        // untouched shows.
        f.fd = 77;
        f.count = 5;
        f.spare = 9;
        f.bufsize = 3;
        std::memset(f.buf, 'k', sizeof f.buf);
    }
    libc::FILE seen[libc::FILE_TABLE_SIZE];
    // The table is copied from inside the program, so the checks see it as main found it.
    program = [&](int, char**, char**) {
        std::memcpy(seen, libc::__file_table__, sizeof seen);
        return 0;
    };
    EXPECT_EQ(run(2, argv, envp), 0);
    for (int i = 0; i < libc::FILE_TABLE_SIZE; ++i) {
        SCOPED_TRACE(i);
        // Entry 0 reads descriptor 0, entries 1 and 2 share descriptor 1, and the rest are closed
        // at -1.
        int fd = i == 0 ? 0 : i <= 2 ? 1 : -1;
        EXPECT_EQ(seen[i].fd, fd);
        EXPECT_EQ(seen[i].count, 0);
        EXPECT_EQ(seen[i].spare, 0);
        EXPECT_EQ(seen[i].bufsize, 1024);
        EXPECT_EQ(seen[i].buf[0], 'k');
        EXPECT_EQ(seen[i].buf[1023], 'k');
    }
}

TEST(Start, MainGetsItsArgumentsUnchanged) {
    struct Case {
        int argc;
        char** argv;
        char** envp;
    };
    // The second case points at the terminating nulls, which makes both lists empty. The third
    // pairs a negative count with null pointers, which start-up has to pass on without following
    // them.
    const Case cases[] = {{2, argv, envp}, {0, argv + 2, envp + 1}, {-3, nullptr, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argc);
        fakes::FakeLowlib lowlib;
        int calls = 0;
        program = [&](int argc_, char** argv_, char** envp_) {
            ++calls;
            EXPECT_EQ(argc_, c.argc);
            EXPECT_EQ(argv_, c.argv);
            EXPECT_EQ(envp_, c.envp);
            return 0;
        };
        EXPECT_EQ(run(c.argc, c.argv, c.envp), 0);
        EXPECT_EQ(calls, 1);
    }
}

TEST(Start, ReturningFromMainEndsWithStatusZeroWhateverItReturned) {
    for (int returned : {0, 7, -1, 255}) {
        SCOPED_TRACE(returned);
        fakes::FakeLowlib lowlib;
        program = [&](int, char**, char**) { return returned; };
        EXPECT_EQ(run(2, argv, envp), 0);
        // A program that prints nothing leads to the exit call alone: start-up and exit flush no
        // stream.
        ASSERT_EQ(lowlib.calls().size(), 1u);
        EXPECT_EQ(lowlib.calls()[0].number, libc::lowlib_fn::exit);
        EXPECT_EQ(lowlib.calls()[0].words, std::vector<int>({0}));
    }
}

TEST(Start, BytesLeftByABarePutcAreNeverWritten) {
    fakes::FakeLowlib lowlib;
    program = [&](int, char**, char**) {
        libc::printf("done\n");
        libc::putc('a', &libc::__file_table__[1]);
        libc::putc('b', &libc::__file_table__[2]);
        return 0;
    };
    EXPECT_EQ(run(2, argv, envp), 0);
    // Both writes come from printf. The two bytes put afterwards, without a newline, are still in
    // their buffers at exit.
    EXPECT_EQ(lowlib.writes(1), std::vector<std::string>({"done\n", ""}));
    EXPECT_EQ(lowlib.calls().back().number, libc::lowlib_fn::exit);
}

TEST(Start, AProgramsOwnExitStatusStands) {
    fakes::FakeLowlib lowlib;
    // The return type must be spelled out: the body has no return statement, and a lambda
    // returning void does not convert to this std::function.
    program = [&](int, char**, char**) -> int { libc::_exit(-1); };
    EXPECT_EQ(run(2, argv, envp), -1);
    EXPECT_EQ(lowlib.calls_of(libc::lowlib_fn::exit).size(), 1u);
}

}  // namespace
