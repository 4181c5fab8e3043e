// The error word's page at 0x7FFF0000 and the failures recorded in it.
#pragma once

#include "libc/lowlib_calls.h"

namespace host_lowlib {

constexpr unsigned PAGE_SIZE = 4096;
constexpr unsigned ERROR_WORD_PAGE = libc::ERROR_WORD_ADDRESS & ~(PAGE_SIZE - 1);

// Maps the page, or accepts it when it is already mapped and writable (a test's fake
// layer maps it too). False after a line on standard error.
bool map_error_word(const char* program);

void set_error_word(int value);

// Leaves negated_errno in the error word and returns it: `return fail(-EINVAL);`.
int fail(int negated_errno);

}  // namespace host_lowlib
