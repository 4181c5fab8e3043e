// Words for the error numbers that the POSIX layer's open, read and write can leave in
// errno, so that a message says what went wrong rather than a number.
#pragma once

namespace rdclient {

// The text for number, or nullptr when the table has none (the caller then shows the
// number).
const char* error_text(int number);

}  // namespace rdclient
