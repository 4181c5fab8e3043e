// The data area: one reservation from 0x10000000 up to the error word's page, of which
// brk commits the part below the break.
#pragma once

#include "libc/lowlib.h"
#include "lowlib_error_word.h"

namespace host_lowlib {

constexpr unsigned DATA_AREA_LIMIT = ERROR_WORD_PAGE;
static_assert(libc::DATA_AREA_START % PAGE_SIZE == 0 && libc::DATA_AREA_START < DATA_AREA_LIMIT);

// Reserves the whole range, inaccessible, without committing memory. False after a line
// on standard error.
bool reserve_data_area(const char* program);

// Moves the break to addr: 0, or the negated Linux error number (ENOMEM outside the
// range, or when Linux refuses the memory). The area keeps its old break on failure.
int set_break(unsigned addr);

}  // namespace host_lowlib
