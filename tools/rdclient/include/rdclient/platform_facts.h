// What the system's libraries cannot tell rdclient, asked of the platform beneath it: a
// clock, for the rate of a transfer, and how much a regular file holds, for its total.
// Linux answers both (facts_linux.cpp); the target has neither and says so
// (facts_none.cpp); tests answer as they please.
#pragma once

#include "kernlib/types.h"

namespace rdclient {

// Milliseconds of a clock that never goes back, from 0 to 2^31 - 1 and round again;
// -1 when there is no clock.
kernlib::W clock_ms();

// The bytes from fd's position to the end of the regular file it reads; -1 for anything
// else (a pipe, a terminal, more than 2^31 - 1 bytes) or when it cannot be told.
kernlib::W bytes_left_in_file(int fd);

}  // namespace rdclient
