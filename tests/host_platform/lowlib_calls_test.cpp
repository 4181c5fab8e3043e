// open, read, write, close, _exit and the error word, through the library's own stubs.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_test_support.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"
#include "libc_errno.h"
#include "support/temp_dir.h"

namespace {

using host_test::LinuxLayerTest;
using host_test::run_in_child;
using support::TempDir;

// Volatile, because the layer changes this word behind the compiler's back. It holds the negative
// result, such as -ENOENT, where libc::errno gives the positive number.
int error_word() { return *reinterpret_cast<volatile int*>(libc::ERROR_WORD_ADDRESS); }

// open as the layer receives it: the path is `length` bytes at `bytes`.
int open_by_length(const char* bytes, int length, int flags = 0) {
    // Goes past libc::open, which takes a C string, so that a test can pass a length that
    // disagrees with the bytes.
    return libc::lowlib_call(libc::lowlib_fn::open, length, bytes, flags, 0);
}

// A negative result ends the loop just as end of file does, so a failed read shows up as missing
// text.
std::string read_all(int fd) {
    std::string got;
    char buf[64];
    int n;
    while ((n = libc::read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

using LowlibCalls = LinuxLayerTest;

TEST_F(LowlibCalls, OpenOfAMissingFileFailsWithENOENT) {
    TempDir dir;
    std::string missing = dir.path() + "/hoge";
    EXPECT_EQ(libc::open(missing.c_str(), 0), -ENOENT);
    EXPECT_EQ(libc::errno, ENOENT);
    EXPECT_EQ(error_word(), -ENOENT);
}

TEST_F(LowlibCalls, AnOpenedFileIsReadToItsEndAndClosed) {
    TempDir dir;
    std::string path = dir.write_file("data", "first line\nsecond\n");
    int fd = libc::open(path.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "first line\nsecond\n");
    // A read of no bytes into no buffer probes the descriptor alone: 0 while it is open, -EBADF
    // once it is closed.
    EXPECT_EQ(libc::read(fd, nullptr, 0), 0);
    EXPECT_EQ(libc::close(fd), 0);
    EXPECT_EQ(libc::read(fd, nullptr, 0), -EBADF);
    EXPECT_EQ(libc::close(fd), -EBADF);
}

TEST_F(LowlibCalls, ThePathIsTakenByItsLengthNotUpToANul) {
    TempDir dir;
    std::string file = dir.write_file("data", "contents");
    struct Case {
        const char* name;
        std::string bytes;  // copied into a buffer with no NUL after them
        int length;
        int flags;
        int expected;  // 0 for "opens", else the result
    };
    std::string name_in_longer = file + "XYZ";
    std::string with_nul = file;
    // The NUL replaces the byte right after the directory's path. A layer that stopped at it would
    // open the directory and succeed, so -EINVAL shows that the whole length is examined.
    with_nul[dir.path().size()] = '\0';
    const Case cases[] = {
        {"the path and more bytes after it", name_in_longer, static_cast<int>(file.size()), 0, 0},
        {"one byte short of the name", file, static_cast<int>(file.size()) - 1, 0, -ENOENT},
        {"the directory part", file, static_cast<int>(dir.path().size()), 0, 0},
        {"no bytes", file, 0, 0, -ENOENT},
        {"a NUL inside the length", with_nul, static_cast<int>(with_nul.size()), 0, -EINVAL},
        {"a negative length", file, -1, 0, -EINVAL},
        {"write-only flags", file, static_cast<int>(file.size()), 1, -EINVAL},
        {"creating flags", file, static_cast<int>(file.size()), 0x42, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case at exactly the size of its bytes, so that no terminator from the
        // string comes along.
        std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        buffer.push_back('#');  // a guard where a NUL would be
        int fd = open_by_length(buffer.data(), c.length, c.flags);
        if (c.expected == 0) {
            EXPECT_GE(fd, 0);
            libc::close(fd);
        } else {
            EXPECT_EQ(fd, c.expected);
            EXPECT_EQ(libc::errno, -c.expected);
        }
    }
}

TEST_F(LowlibCalls, APathOfPathMaxBytesIsTooLong) {
    // Linux counts the terminating NUL in PATH_MAX, so PATH_MAX bytes of name leave no room for
    // it.
    std::vector<char> path(PATH_MAX, 'a');
    EXPECT_EQ(open_by_length(path.data(), PATH_MAX), -ENAMETOOLONG);
    // One byte less reaches Linux, which looks for the file.
    std::string longest = "/nonexistent-hoge";
    // Repeated leading slashes still mean the root. They lengthen the path without making one
    // component too long, which would give ENAMETOOLONG instead of ENOENT.
    while (longest.size() < PATH_MAX - 1) {
        longest.insert(0, "/");
    }
    EXPECT_EQ(open_by_length(longest.data(), PATH_MAX - 1), -ENOENT);
}

TEST_F(LowlibCalls, ADirectoryOpensButCannotBeRead) {
    TempDir dir;
    int fd = libc::open(dir.path().c_str(), 0);
    ASSERT_GE(fd, 0);
    char byte;
    // Linux lets a directory be opened for reading only, so the refusal comes from the read.
    EXPECT_EQ(libc::read(fd, &byte, 1), -EISDIR);
    libc::close(fd);
}

TEST_F(LowlibCalls, WritesReachAPipe) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(libc::write(ends[1], "hello", 5), 5);
    EXPECT_EQ(libc::write(ends[1], "", 0), 0);
    EXPECT_EQ(libc::write(ends[1], " world", 6), 6);
    // With the last write end closed, read_all gets end of file after the text instead of
    // blocking.
    libc::close(ends[1]);
    EXPECT_EQ(read_all(ends[0]), "hello world");
    libc::close(ends[0]);
}

TEST_F(LowlibCalls, BadArgumentsAreRefused) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    char buf[4];
    struct Case {
        const char* name;
        int result;
        int expected;
    };
    // The calls are made here, in order, while the array is filled; the loop below only compares
    // their results.
    const Case cases[] = {
        {"write of a negative length", libc::write(ends[1], buf, -1), -EINVAL},
        {"read of a negative length", libc::read(ends[0], buf, -1), -EINVAL},
        {"write to a read end", libc::write(ends[0], buf, 1), -EBADF},
        {"write to no descriptor", libc::write(-1, buf, 1), -EBADF},
        {"read from no descriptor", libc::read(9999, buf, 1), -EBADF},
        {"close of no descriptor", libc::close(-1), -EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    close(ends[0]);
    close(ends[1]);
}

TEST_F(LowlibCalls, ACallTheLayerDoesNotKnowFailsWithENOSYS) {
    int unassigned = 0;
    // Searches upward from 0 for the first number without a name, so the test keeps working when
    // calls are added.
    while (libc::lowlib_call_name(unassigned) != nullptr) {
        ++unassigned;
    }
    EXPECT_EQ(libc::lowlib_call(unassigned, 1, 2, 3), -ENOSYS);
    EXPECT_EQ(libc::errno, ENOSYS);
}

TEST_F(LowlibCalls, SuccessfulCallsLeaveTheErrorWordOfTheLastFailure) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_LT(libc::open("/nonexistent/hoge", 0), 0);
    EXPECT_EQ(libc::errno, ENOENT);
    // This clears errno but is expected to leave the error word alone: after the successful write
    // below, errno must be ENOENT again, taken from the word.
    libc::errno = 0;
    // What hello does after its open: a line, then an empty flush.
    EXPECT_EQ(libc::write(ends[1], "open\n", 5), 5);
    EXPECT_EQ(libc::errno, ENOENT);
    EXPECT_EQ(libc::write(ends[1], "", 0), 0);
    EXPECT_EQ(libc::errno, ENOENT);
    EXPECT_EQ(error_word(), -ENOENT);
    // The next failure replaces it.
    EXPECT_EQ(libc::close(-1), -EBADF);
    // A success between the failure and the check: EBADF must outlast it.
    EXPECT_EQ(libc::read(ends[0], nullptr, 0), 0);
    EXPECT_EQ(libc::errno, EBADF);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(LowlibCalls, ExitEndsTheProcessWithItsStatus) {
    // Linux passes on only the low eight bits, so -1 is seen as 255. The 200 returned below
    // matches none of the expected statuses and would reveal an _exit that came back.
    const int statuses[] = {0, 1, 7, -1};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        int wait_status = run_in_child([status] {
            libc::_exit(status);
            return 200;  // not reached
        });
        ASSERT_TRUE(WIFEXITED(wait_status));
        EXPECT_EQ(WEXITSTATUS(wait_status), status & 0xFF);
    }
}

// A handler that returns, installed without SA_RESTART, so that Linux cuts blocked calls
// short: the layer carries on with them.
class InterruptedCalls : public LinuxLayerTest {
  protected:
    void SetUp() override {
        LinuxLayerTest::SetUp();
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, &previous_);
        // The fields are seconds and microseconds: the first signal comes after 200 microseconds
        // and the next ones at the same interval.
        itimerval every = {{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    void TearDown() override {
        // The timer stops before the old action returns, since SIGALRM's default action would end
        // the test process.
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

  private:
    struct sigaction previous_ = {};
};

// Neighbouring bytes differ by 7 letters, and the division moves the pattern on by one more every
// 4093 bytes, so that lost or repeated stretches show. Byte 4092 is 's'; byte 4093 is 'a', where
// the plain step of 7 would give 'z'.
constexpr char pattern_byte(int i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }

TEST_F(InterruptedCalls, AWriteGoesOnUntilEveryByteIsOut) {
    constexpr int SIZE = 4 << 20;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A small pipe against 4 MiB of data makes the write block again and again, which gives the
    // timer its chances to interrupt it partway.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    // The reader checks every byte and reports through its status.
    host_test::Child reader([&ends] {
        // Holding its own copy of the write end, the child would never see end of file.
        close(ends[1]);  // the child has no interval timer: fork does not pass it on
        int i = 0;
        char buf[1000];
        ssize_t n;
        while ((n = read(ends[0], buf, sizeof buf)) > 0) {
            for (ssize_t k = 0; k < n; ++k, ++i) {
                // Status 1 means a wrong or surplus byte, status 2 below a stream that ended
                // short.
                if (i >= SIZE || buf[k] != pattern_byte(i)) {
                    return 1;
                }
            }
        }
        return i == SIZE ? 0 : 2;
    });
    // The reader then holds the only read end, so if it gives up early the pipe breaks instead of
    // leaving the write blocked.
    close(ends[0]);
    std::vector<char> bytes(SIZE);
    for (int i = 0; i < SIZE; ++i) {
        bytes[i] = pattern_byte(i);
    }
    EXPECT_EQ(libc::write(ends[1], bytes.data(), SIZE), SIZE);
    // Must come before the wait: the reader ends only at end of file.
    close(ends[1]);
    int status = reader.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
}

TEST_F(InterruptedCalls, AReadWaitsOnForItsBytes) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    host_test::Child writer([&ends] {
        usleep(50 * 1000);  // long enough for several interruptions of the read
        return write(ends[1], "late", 4) == 4 ? 0 : 1;
    });
    char buf[8];
    // The buffer has room for 8, but the read returns with the 4 bytes that came. It carries on
    // after interruptions, not until the buffer is full.
    EXPECT_EQ(libc::read(ends[0], buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    writer.wait();
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
