// The POSIX layer on Linux: what stands behind the lowlib gate when a program of the
// system runs as a Linux process. Ordinary host code, not part of the product.
//
// Results: what Linux gives on success (open: the descriptor; read, write: the byte
// count; close, fcntl, brk: 0), the negated Linux error number on failure.
//
// Error word (0x7FFF0020): a failed call leaves its negated Linux error number there; a
// successful call leaves the word as it was. errno therefore names the last failure,
// not the last call: hello's errno line, which follows the successful writes of its
// open line, shows the open's error number (0 when no call has failed yet).
//
// The calls:
// - open(length, path, flags, mode): the path is the `length` bytes at `path`, no NUL
//   needed after them. Flags are the target's, and the only one defined is 0, read-only;
//   any other value is refused with EINVAL rather than guessed at, and mode is ignored
//   (nothing can be created). A NUL inside the path, a negative length (EINVAL) and a
//   path longer than Linux allows (ENAMETOOLONG) are refused too.
// - read(fd, buf, len), write(fd, buf, len): a negative len is EINVAL. A read on
//   descriptor 0 when it is a terminal takes what the program's entry asked for at
//   install: one key at a time without Enter and without echo (see lowlib_terminal.h),
//   or the terminal's own lines, with echo and editing, ended by Ctrl-D. A write writes all len
//   bytes, going on after a partial write, and returns the count written before a later failure.
//   Neither gives up when a signal handler interrupts it: the system has no signals to tell its
//   programs of.
// - Descriptors 0, 1 and 2 that were closed when the process started stay closed for
//   the program: read, write, close and fcntl on them fail with EBADF. (The layer holds
//   their numbers with /dev/null, so that no descriptor of the platform's own takes one;
//   an open by the program therefore gives 3 or more.)
// - close(fd).
// - fcntl(fd, cmd, arg): only cmd 0x130000 (window size) is known; others are EINVAL. It
//   stores the size of the terminal behind fd as four unsigned 16-bit fields at arg:
//   rows, columns, then width and height in pixels (usually 0). ENOTTY when fd is not a
//   terminal; the record is then untouched.
// - brk(addr): moves the end of the data area that begins at 0x10000000, to any address
//   from there up to DATA_AREA_END, the error word's page (0x7FFF0000); ENOMEM outside.
//   Memory the area gains reads as zero, also after a shrink and a regrowth.
// - _exit(status): puts the terminal's mode back and ends the process with status.
#pragma once

namespace host_lowlib {

// AddressSanitizer keeps its shadow memory from 0x20000000 up in a 32-bit process, with
// one page mapped just below it, so a sanitized build's data area ends at that page:
// 256 MiB instead of 1791.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
constexpr unsigned DATA_AREA_END = ADDRESS_SANITIZER ? 0x1FFFF000 : 0x7FFF0000;

// Exit status of a program whose set-up fails: its address space cannot be laid out, or
// it cannot become a task of the host kernel (at its start or at its first kernel call).
constexpr int SETUP_FAILED_STATUS = 71;

// How a read of descriptor 0 takes a terminal's input.
enum class terminal_input {
    keys,   // a key at a time, as the real OS gives it: a program that waits for a key
    lines,  // the terminal as it is: a tool that reads data (rdclient write)
};

// Holds the closed ones of descriptors 0 to 2 (above), maps the error word's page,
// reserves the data area and installs the layer behind the lowlib gate. Can be called again (a
// second call only installs, with its input). On failure, writes a line beginning with program on
// standard error and returns false; nothing is installed.
bool install(const char* program, terminal_input input = terminal_input::keys);

// The layer itself, as installed behind the gate.
int call(int number, int* args);

}  // namespace host_lowlib
