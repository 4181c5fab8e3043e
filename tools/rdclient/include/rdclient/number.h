// Numbers on the command line, parsed strictly.
#pragma once

#include "kernlib/types.h"
#include "ramdisk_client/request_window.h"

namespace rdclient {

// The largest offset or length a request can carry.
constexpr kernlib::W NUMBER_MAX = ramdisk_client::REQUEST_LIMIT;

enum number_status : kernlib::W {
    NUMBER_OK = 0,
    NUMBER_MALFORMED,  // not digits and at most one suffix
    NUMBER_TOO_LARGE,  // well formed, but past NUMBER_MAX
};

// Decimal digits (leading zeros are no octal), or hexadecimal digits after 0x or 0X,
// then at most one suffix K, M, G (or k, m, g) or KiB, MiB, GiB for 1024, 1024^2 and 1024^3. The
// result from 0 to NUMBER_MAX. No sign, no spaces, nothing else. *out is changed only on
// NUMBER_OK.
number_status parse_number(const char* text, kernlib::W* out);

}  // namespace rdclient
