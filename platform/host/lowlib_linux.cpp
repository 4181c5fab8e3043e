// The lowlib calls carried out with Linux system calls; see host_lowlib.h.
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "call_words.h"
#include "host_lowlib.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"
#include "lowlib_data_area.h"
#include "lowlib_error_word.h"
#include "lowlib_terminal.h"
#include "platform_gate.h"
#include "standard_descriptors.h"

namespace host_lowlib {
namespace {

// The record that the window-size command fills: Linux's own, field for field.
struct window_size_record {
    uint16_t rows;
    uint16_t columns;
    uint16_t x_pixels;
    uint16_t y_pixels;
};
static_assert(sizeof(window_size_record) == 8 && sizeof(winsize) == 8);
static_assert(offsetof(window_size_record, rows) == 0 && offsetof(winsize, ws_row) == 0);
static_assert(offsetof(window_size_record, columns) == 2 && offsetof(winsize, ws_col) == 2);
static_assert(offsetof(window_size_record, x_pixels) == 4 && offsetof(winsize, ws_xpixel) == 4);
static_assert(offsetof(window_size_record, y_pixels) == 6 && offsetof(winsize, ws_ypixel) == 6);
// The emulator checks the bytes that the list names for the record; this fills them.
static_assert(call_words::lowlib_call(libc::lowlib_fn::fcntl).word[2].amount ==
              sizeof(window_size_record));

// Bit n: descriptor n was closed at start and is held by /dev/null since.
int closed_at_start = 0;

bool held_closed(int fd) {
    return fd >= 0 && fd <= STDERR_FILENO && (closed_at_start & (1 << fd)) != 0;
}

char* pointer(int word) {
    return reinterpret_cast<char*>(static_cast<uintptr_t>(static_cast<unsigned>(word)));
}

int linux_result(long result) { return result < 0 ? -errno : static_cast<int>(result); }

terminal_input input_mode = terminal_input::keys;

int open_path(int length, int address, int flags) {
    if (flags != 0 || length < 0) {
        return -EINVAL;
    }
    if (length >= PATH_MAX) {
        return -ENAMETOOLONG;
    }
    char path[PATH_MAX];
    std::memcpy(path, pointer(address), static_cast<size_t>(length));
    if (std::memchr(path, '\0', static_cast<size_t>(length)) != nullptr) {
        return -EINVAL;  // Linux would open a shorter name than the one given
    }
    path[length] = '\0';
    int fd;
    do {
        // The system has no exec; nor should its descriptors reach a host kernel that a
        // task starts on demand.
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return linux_result(fd);
}

int read_bytes(int fd, int address, int len) {
    if (len < 0) {
        return -EINVAL;
    }
    if (fd == 0 && len > 0 && input_mode == terminal_input::keys && save_terminal_mode()) {
        return read_keys(pointer(address), len);
    }
    ssize_t n;
    do {
        n = ::read(fd, pointer(address), static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    return linux_result(n);
}

// The callers do not look at the result, so a partial write is taken up again until all
// len bytes are out.
int write_bytes(int fd, int address, int len) {
    if (len < 0) {
        return -EINVAL;
    }
    const char* bytes = pointer(address);
    int written = 0;
    do {
        ssize_t n = ::write(fd, bytes + written, static_cast<size_t>(len - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return written > 0 ? written : -errno;
        }
        if (n == 0) {
            break;
        }
        written += static_cast<int>(n);
    } while (written < len);
    return written;
}

int control(int fd, int command, int address) {
    if (command != libc::FCNTL_GET_WINSIZE) {
        return -EINVAL;
    }
    // Straight into the caller's record: a bad address is Linux's EFAULT.
    return linux_result(ioctl(fd, TIOCGWINSZ, reinterpret_cast<winsize*>(pointer(address))));
}

[[noreturn]] void exit_process(int status) {
    restore_terminal();
    ::_exit(status);
}

}  // namespace

int call(int number, int* args) {
    namespace fn = libc::lowlib_fn;
    int result;
    bool on_descriptor =
        number == fn::read || number == fn::write || number == fn::close || number == fn::fcntl;
    if (on_descriptor && held_closed(args[0])) {
        return fail(-EBADF);
    }
    switch (number) {
        case fn::open:
            result = open_path(args[0], args[1], args[2]);  // args[3], the mode, creates nothing
            break;
        case fn::read:
            result = read_bytes(args[0], args[1], args[2]);
            break;
        case fn::write:
            result = write_bytes(args[0], args[1], args[2]);
            break;
        case fn::close:
            result = linux_result(::close(args[0]));
            break;
        case fn::fcntl:
            result = control(args[0], args[1], args[2]);
            break;
        case fn::brk:
            result = set_break(static_cast<unsigned>(args[0]));
            break;
        case fn::exit:
            exit_process(args[0]);
        default:
            result = -ENOSYS;
            break;
    }
    return result < 0 ? fail(result) : result;
}

bool install(const char* program, terminal_input input) {
    static bool laid_out = false;
    if (!laid_out) {
        closed_at_start = standard_descriptors::fill_closed();
        if (closed_at_start < 0) {
            std::fprintf(stderr, "%s: cannot open /dev/null: %s\n", program, std::strerror(errno));
            return false;
        }
        if (!map_error_word(program) || !reserve_data_area(program)) {
            return false;
        }
        set_error_word(0);
        laid_out = true;
    }
    input_mode = input;
    platform::install_lowlib_backend(&call);
    return true;
}

}  // namespace host_lowlib
