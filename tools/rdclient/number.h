// Numbers on the command line, parsed strictly.
#pragma once

#include "kernlib/types.h"

namespace rdclient {

// The largest offset or length a request can carry.
constexpr kernlib::W NUMBER_MAX = 0x7FFFFFFF;

// Decimal digits, or hexadecimal digits after 0x or 0X, from 0 to NUMBER_MAX. No sign,
// no spaces, nothing after the digits. False for anything else, *out left as it was.
bool parse_number(const char* text, kernlib::W* out);

}  // namespace rdclient
