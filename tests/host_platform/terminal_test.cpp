// The terminal: the window-size command, and key-at-a-time reads on descriptor 0 with
// the terminal's mode put back whatever happens.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "host_test_support.h"
#include "libc/lowlib.h"
#include "libc_errno.h"

namespace {

using host_test::Child;
using host_test::LinuxLayerTest;
using host_test::run_in_child;

// The 8-byte record that the command fills in, with the fields in the order of Linux's winsize.
struct WindowSize {
    uint16_t rows, columns, x_pixels, y_pixels;
};
static_assert(sizeof(WindowSize) == 8);

// A pseudo-terminal in Linux's default mode: canonical, with echo.
class Pty {
  public:
    explicit Pty(unsigned short rows = 24, unsigned short columns = 80) {
        winsize size = {rows, columns, 0, 0};
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty failed";
        }
        // Taken before any reader touches the terminal, so it is the mode that the tests expect to
        // find again.
        tcgetattr(slave_, &original_);
    }
    ~Pty() {
        close(master_);
        close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const termios& original() const { return original_; }

    // Asked of the terminal each time, because the mode is changed by a child process that shares
    // it.
    termios mode() const {
        termios now = {};
        tcgetattr(slave_, &now);
        return now;
    }
    // VMIN 1 with VTIME 0 makes a read return as soon as one byte is there and wait without limit
    // until then.
    bool in_key_mode() const {
        termios now = mode();
        return (now.c_lflag & (ICANON | ECHO)) == 0 && now.c_cc[VMIN] == 1 && now.c_cc[VTIME] == 0;
    }
    // Waits (bounded) for a reader to take up key mode, or to leave it.
    bool wait_key_mode(bool wanted) const {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (in_key_mode() != wanted) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Bytes written to the master side arrive on the slave side as keyboard input.
    void type(const std::string& keys) const {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What the terminal showed back within a short while: the echo, if any.
    std::string shown() const {
        std::string got;
        pollfd p = {master_, POLLIN, 0};
        // Ends after 200 ms of silence, and each piece that arrives starts that wait anew. An
        // empty result therefore costs the full 200 ms.
        while (poll(&p, 1, 200) > 0) {
            char buf[64];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    termios original_ = {};
};

// Compares the local, input and output flags and the two read limits; other settings are not
// checked.
void expect_mode(const termios& actual, const termios& expected) {
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
    EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
}

using WindowSizeCommand = LinuxLayerTest;

TEST_F(WindowSizeCommand, AnswersTheTerminalsSize) {
    struct Case {
        unsigned short rows, columns;
    };
    const Case cases[] = {{25, 80}, {60, 132}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
        Pty pty(c.rows, c.columns);
        // Filled with a pattern so that zeros have to be written: for the 0x0 terminal and for the
        // pixel fields, an untouched record would fail.
        WindowSize record = {0xABAB, 0xABAB, 0xABAB, 0xABAB};
        EXPECT_EQ(libc::fcntl(pty.slave(), libc::FCNTL_GET_WINSIZE, &record), 0);
        EXPECT_EQ(record.rows, c.rows);
        EXPECT_EQ(record.columns, c.columns);
        EXPECT_EQ(record.x_pixels, 0);
        EXPECT_EQ(record.y_pixels, 0);
    }
}

TEST_F(WindowSizeCommand, ComesFromTheTerminalBehindDescriptor1) {
    Pty pty(37, 100);
    // In a child, because dup2 replaces descriptor 1, which the test process needs for its own
    // output. The row count travels back as the exit status, so it has to fit in eight bits, as 37
    // does.
    int status = run_in_child([&pty] {
        dup2(pty.slave(), 1);
        WindowSize record = {};
        libc::fcntl(1, libc::FCNTL_GET_WINSIZE, &record);
        return record.rows;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 37);
}

TEST_F(WindowSizeCommand, FailsWithoutATerminalAndLeavesTheRecord) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Pty pty;
    struct Case {
        const char* name;
        int fd;
        int command;
        int expected;
    };
    // The last two cases use a real terminal, so only the command can be the reason for failure.
    // Linux itself would accept F_GETFL there, which shows that commands are not simply handed
    // through.
    const Case cases[] = {
        {"a pipe", ends[1], libc::FCNTL_GET_WINSIZE, -ENOTTY},
        {"no descriptor", -1, libc::FCNTL_GET_WINSIZE, -EBADF},
        {"another command on a terminal", pty.slave(), libc::FCNTL_GET_WINSIZE + 1, -EINVAL},
        {"a host fcntl command", pty.slave(), F_GETFL, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowSize record = {0xABAB, 0xABAB, 0xABAB, 0xABAB};
        EXPECT_EQ(libc::fcntl(c.fd, c.command, &record), c.expected);
        EXPECT_EQ(libc::errno, -c.expected);
        // The first and the last field stand for the whole record, which a failed call must leave
        // as it was.
        EXPECT_EQ(record.rows, 0xABAB);
        EXPECT_EQ(record.y_pixels, 0xABAB);
    }
    close(ends[0]);
    close(ends[1]);
}

using KeyReads = LinuxLayerTest;

TEST_F(KeyReads, AKeyArrivesWithoutEnterOrEchoAndTheModeIsPutBack) {
    Pty pty;
    Child reader([&pty] {
        dup2(pty.slave(), 0);
        char key = 0;
        // The key itself is the exit status; 255 stands for a failed read and is none of the keys
        // typed.
        return libc::read(0, &key, 1) == 1 ? key : 255;
    });
    // A key typed before key mode is on would be echoed and would spoil the check that nothing is
    // shown.
    ASSERT_TRUE(pty.wait_key_mode(true));
    pty.type("k");
    int status = reader.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 'k');
    EXPECT_EQ(pty.shown(), "");
    expect_mode(pty.mode(), pty.original());
}

TEST_F(KeyReads, KeysTypedAheadAnswerOneReadEach) {
    Pty pty;
    pty.type("ab");                // before any read, while the terminal is still canonical
    ASSERT_EQ(pty.shown(), "ab");  // the echo: the terminal has them
    int status = run_in_child([&pty] {
        dup2(pty.slave(), 0);
        // No Enter was typed, so in canonical mode these keys would not be handed out. If
        // switching modes threw away waiting input, a read here would block until Child::wait gave
        // up.
        char first = 0, second = 0;
        int a = libc::read(0, &first, 1);
        int b = libc::read(0, &second, 1);
        return a == 1 && b == 1 && first == 'a' && second == 'b' ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_mode(pty.mode(), pty.original());
}

TEST_F(KeyReads, InputThatIsNoTerminalIsReadAsItIs) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "abc\n", 4), 4);
    // Closed before the fork, so the child inherits no write end.
    close(ends[1]);
    int status = run_in_child([&ends] {
        dup2(ends[0], 0);
        char buf[16];
        // The count is the exit status: all 4 bytes in one read, newline included, and not a
        // single key.
        return libc::read(0, buf, sizeof buf);
    });
    close(ends[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST_F(KeyReads, AnEndingSignalDuringAReadPutsTheModeBackFirst) {
    struct Case {
        int signal;
        bool ignored_at_start;
    };
    // The last case starts with SIGHUP ignored, as a program under nohup does. The layer must
    // respect that, so the signal neither ends the read nor changes its result.
    const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGHUP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored_at_start ? ", ignored" : ""));
        Pty pty;
        Child reader([&pty, c] {
            // Set explicitly, since a forked child inherits whatever the test process had, and
            // before the read, so that the layer meets this disposition.
            signal(c.signal, c.ignored_at_start ? SIG_IGN : SIG_DFL);
            dup2(pty.slave(), 0);
            char key = 0;
            return libc::read(0, &key, 1) == 1 ? key : 255;
        });
        // Without this wait the signal could arrive before the mode was changed, and there would
        // be nothing to put back.
        ASSERT_TRUE(pty.wait_key_mode(true));
        kill(reader.pid(), c.signal);
        if (c.ignored_at_start) {
            pty.type("i");  // the read goes on and ends normally
        }
        int status = reader.wait();
        if (c.ignored_at_start) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 'i');
        } else {
            // The child must die of the signal itself, so that its parent sees the true cause; an
            // ordinary exit after the mode is put back would fail here.
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
        expect_mode(pty.mode(), pty.original());
    }
}

TEST_F(KeyReads, AStoppedReaderLeavesTheModeAndTakesKeyModeUpAgainWhenContinued) {
    Pty pty;
    Child reader([&pty] {
        setpgid(0, 0);  // a group of its own, not orphaned, so that SIGTSTP stops it
        signal(SIGTSTP, SIG_DFL);
        dup2(pty.slave(), 0);
        char key = 0;
        return libc::read(0, &key, 1) == 1 ? key : 255;
    });
    ASSERT_TRUE(pty.wait_key_mode(true));
    kill(reader.pid(), SIGTSTP);
    // Returns at the stop. The child still counts as running, which allows the second wait below.
    int status = reader.wait(WUNTRACED);
    ASSERT_TRUE(WIFSTOPPED(status));
    expect_mode(pty.mode(), pty.original());
    kill(reader.pid(), SIGCONT);
    // The same read is still pending after SIGCONT, so key mode has to come back without a new
    // call by the program.
    ASSERT_TRUE(pty.wait_key_mode(true));
    pty.type("c");
    status = reader.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 'c');
    expect_mode(pty.mode(), pty.original());
}

TEST_F(KeyReads, ExitPutsTheModeBack) {
    // An exit from elsewhere while a read waits: another thread of the process ends it.
    Pty pty;
    Child reader([&pty] {
        dup2(pty.slave(), 0);
        // The main thread is about to block in the read, so the exit has to come from a second
        // thread. It waits for key mode first; otherwise the process could end with the mode never
        // changed.
        std::thread([&pty] {
            pty.wait_key_mode(true);
            // std::exit runs the registered exit handlers, and a status of 3 tells this end from
            // the 255 of a read that returned.
            std::exit(3);
        }).detach();
        char key = 0;
        libc::read(0, &key, 1);
        return 255;
    });
    int status = reader.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    expect_mode(pty.mode(), pty.original());
}

}  // namespace
