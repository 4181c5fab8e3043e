/*
 * Writes text lines to a descriptor and keeps account of those that did not fit. The constructor
 * chooses a way of writing that suits the kind of file, put() sends bytes that way until the
 * descriptor takes no more, and line() turns a short write into a drop. The counters and the torn
 * flag carry that state to the next line, or to the destructor, which makes a last attempt to
 * report it.
 */
#include "log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace host_kernel {

LogWriter::LogWriter(int fd) : fd_(fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        return;  // a file takes what is written; it does not wait for a reader
    }
    // A socket needs no descriptor of its own, since send() takes MSG_DONTWAIT for each call.
    if (S_ISSOCK(st.st_mode)) {
        way_ = Way::socket;
        return;
    }
    // O_NONBLOCK on fd itself would change the file for everyone who shares it.
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    // Opening the /proc entry makes a new open file description with its own flags, which a dup()
    // would not. O_NOCTTY keeps a terminal from becoming the controlling one. If the open fails,
    // put() asks poll() before each write instead.
    int reopened = open(own.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (reopened >= 0) {
        fd_ = reopened;
        own_ = true;
    } else {
        way_ = Way::polled;
    }
}

LogWriter::~LogWriter() {
    if (dropped_ > reported_) {
        put(std::string(torn_ ? "\n" : "") + "host kernel: " +
            std::to_string(dropped_ - reported_) + " lines of trace and notes dropped\n");
    }
    if (own_) {
        close(fd_);
    }
}

std::size_t LogWriter::put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        if (way_ == Way::polled) {
            pollfd p = {fd_, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
                break;
            }
        }
        ssize_t n = way_ == Way::socket ? send(fd_, text.data() + done, text.size() - done,
                                               MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : write(fd_, text.data() + done, text.size() - done);
        // A signal before any byte was written is no refusal, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void LogWriter::line(const std::string& text) {
    std::string out = torn_ ? "\n" : "";
    if (dropped_ > reported_) {
        out += "host kernel: " + std::to_string(dropped_ - reported_) +
               " lines of trace and notes dropped\n";
    }
    out += text;
    out += '\n';
    std::size_t done = put(out);
    // Only a complete write settles the account. With 3 unreported drops and another failure,
    // dropped_ becomes 4 and reported_ stays, so the next notice says 4.
    if (done == out.size()) {
        reported_ = dropped_;
        torn_ = false;
        return;
    }
    ++dropped_;
    // The flag survives an attempt that wrote nothing, because the partial line is still the last
    // thing in the log.
    torn_ = torn_ || done > 0;
}

}  // namespace host_kernel
