// The pager's pieces: terminal rows, line input and the prompt between pages.
#pragma once

namespace pager {

constexpr int LINE_BYTES = 1024;  // text bytes of one shown line; the buffer adds the NUL
constexpr int ROWS_MAX = 40;
constexpr int ROWS_DEFAULT = 24;  // when the terminal does not answer

// The terminal's window-size record; only the row count is read.
struct window_size {
    unsigned short rows;
    unsigned short columns;
    unsigned short x_pixels;
    unsigned short y_pixels;
};
static_assert(sizeof(window_size) == 8);
static_assert(__builtin_offsetof(window_size, rows) == 0);

// The terminal's rows, at most ROWS_MAX.
int screen_rows();

// Reads one line, a byte per read, into buf (max bytes and a NUL). Returns the bytes
// taken, the newline counted but replaced by the NUL; 0 at end of file; the read's
// negative result on failure.
int read_line(int fd, char* buf, int max);

// Prompts and takes one key from descriptor 0; q or Q ends the program with status 1.
void wait_next_page();

}  // namespace pager
