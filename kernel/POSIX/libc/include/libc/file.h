// Buffered streams.
#pragma once

namespace libc {

constexpr int FILE_BUFSIZE = 1024;
constexpr int FILE_TABLE_SIZE = 10;

struct FILE {
    int fd;  // -1 when the entry is free
    int count;
    int spare;    // 0; not used
    int bufsize;  // fill level at which output is flushed
    char buf[FILE_BUFSIZE];
};
static_assert(sizeof(FILE) == 16 + FILE_BUFSIZE);
static_assert(__builtin_offsetof(FILE, count) == 4);
static_assert(__builtin_offsetof(FILE, bufsize) == 12);
static_assert(__builtin_offsetof(FILE, buf) == 16);

// 0 standard input, 1 standard output, 2 standard error (which shares descriptor 1).
extern FILE __file_table__[FILE_TABLE_SIZE];

}  // namespace libc
