// String lengths.
#pragma once

namespace libc {

int strlen(const char* s);
int strnlen(const char* s, int n);

}  // namespace libc
