// The POSIX layer's calls. Each returns the layer's result unchanged and rewrites errno.
#pragma once

namespace libc {

int open(const char* path, int flags, int mode = 0);
int close(int fd);
int read(int fd, void* buf, int len);
int write(int fd, const void* buf, int len);
int fcntl(int fd, int cmd, void* arg);
int brk(void* addr);
[[noreturn]] void _exit(int status);

// fcntl command that fills a window-size record from the terminal.
constexpr int FCNTL_GET_WINSIZE = 0x130000;

// The task's growable data area begins here.
constexpr unsigned DATA_AREA_START = 0x10000000;

}  // namespace libc
