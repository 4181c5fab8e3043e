// The kernel's log into a pipe that nobody drains: a line that does not go out whole is
// counted as dropped, and the next line that goes out starts on a line of its own, after
// the count, so that a reader never sees two lines run together.
#include "log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Everything the pipe holds now.
std::string drain(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(LogWriter, ALineThatDoesNotGoOutWholeIsCountedAndTheNextStartsOnALineOfItsOwn) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    // Longer than the pipe's atomic write, so that a line may go out in part.
    const std::string long_line(5000, 'x');
    {
        host_kernel::LogWriter log(pipe_fds[1]);
        for (int i = 0; i < 1000 && log.dropped() == 0; ++i) {
            log.line(long_line);
        }
        ASSERT_EQ(log.dropped(), 1u);
        std::string before = drain(pipe_fds[0]);
        // Whole lines, then at most a part of the dropped one.
        std::size_t end = before.rfind('\n');
        ASSERT_NE(end, std::string::npos);
        for (std::size_t at = 0; at < end; at += long_line.size() + 1) {
            ASSERT_EQ(before.compare(at, long_line.size() + 1, long_line + "\n"), 0) << at;
        }
        std::string part = before.substr(end + 1);
        EXPECT_LT(part.size(), long_line.size());
        EXPECT_EQ(part, std::string(part.size(), 'x'));

        log.line("after");
        EXPECT_EQ(drain(pipe_fds[0]), std::string(part.empty() ? "" : "\n") +
                                          "host kernel: 1 lines of trace and notes dropped\n"
                                          "after\n");
        EXPECT_EQ(log.dropped(), 1u);  // the total, for the status line
    }
    close(pipe_fds[1]);
    EXPECT_EQ(drain(pipe_fds[0]), "");  // everything was reported already
    close(pipe_fds[0]);
}

}  // namespace
