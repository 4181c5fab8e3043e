// Stream output, formatted printing, byte input and character tests.
#pragma once

#include "libc/file.h"

namespace libc {

void writechar(int fd, const char* buf, int len);
int putc(int ch, FILE* file);
int __putc(int ch, FILE* file);  // written at once, ahead of waiting bytes
void fflush(FILE* file);
int fputs(const char* str, FILE* file);
// Conversions d, o, x and s; every call flushes before it returns. The result is the
// number of bytes formatted.
int fprintf(FILE* file, const char* fmt, ...);
int printf(const char* fmt, ...);
int getc(FILE* file);
int readchar(int fd);  // the byte sign-extended; READCHAR_END at end of file or on failure
constexpr int READCHAR_END = -256;  // outside -128..127, so no byte can be mistaken for it

int isprint(int c);
int isspace(int c);
int isnum(int c);
int atoi(const char* s);

}  // namespace libc
