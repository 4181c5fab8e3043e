// What a failed exchange with the driver means, in words: the one text of each client
// status, which rdclient and the nbdkit plugin both show.
#pragma once

#include "ramdisk_client/request_window.h"

namespace ramdisk_client {

// Room for the longest text, with a driver's name of the most a name holds, and its NUL.
constexpr W STATUS_TEXT_MAX = 256;
// Room for a word in signed decimal ("-2147483648") and its NUL.
constexpr W DECIMAL_MAX = 12;

// value in signed decimal, NUL-terminated.
void decimal(W value, char (&text)[DECIMAL_MAX]);

// Puts the text for result, an exchange with the driver registered as `driver`, into
// text as a NUL-terminated line without its newline; "" for CLIENT_OK. A text that would
// not fit is cut, never overrun.
void status_text(const client_result& result, const char* driver, char (&text)[STATUS_TEXT_MAX]);

}  // namespace ramdisk_client
