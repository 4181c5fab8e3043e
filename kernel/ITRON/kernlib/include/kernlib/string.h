// String and character helpers. Bytes compare as signed 8-bit values, and strcmp's
// sign is the opposite of the common convention: positive when a sorts before b.
#pragma once

#include "kernlib/types.h"

namespace kernlib {

W strcmp(const char* a, const char* b);
W strncmp(const char* a, const char* b, W n);
void strcpy(char* dst, const char* src);
void strncpy(char* dst, const char* src, W n);
W strlen(const char* s);
W strnlen(const char* s, W n);
W tolower(W c);
W toupper(W c);

}  // namespace kernlib
