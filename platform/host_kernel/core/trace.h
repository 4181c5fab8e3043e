// Text of the trace and of the status listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host_kernel/protocol.h"

namespace host_kernel {

// "E_OK", "E_DLT", ... or the number.
std::string error_name(ER code);

// "snd_mbf(100, 1024, 0x0804c000)": the words in the order the stub passed them,
// addresses in hexadecimal.
std::string format_call(FN number, int word_count, const W* words);

// The bytes in double quotes, with C escapes for quotes, backslashes and bytes outside
// printable ASCII; at most limit bytes, then "...".
std::string quoted(const char* data, std::size_t size, std::size_t limit);

// A task's program name as lines show it: escaped as quoted() escapes, without quotes.
std::string shown_name(const std::string& name);

// The time in front of every line of the trace, "[    1.234567]": seconds and
// microseconds since the kernel started.
std::string since_start(std::int64_t ns);

}  // namespace host_kernel
