// The flags of open. Files are opened for reading only: the POSIX layer refuses any other
// flags (EINVAL). A header of its own, as the host's <fcntl.h> defines the same names as
// macros.
#pragma once

namespace libc {

constexpr int O_RDONLY = 0;

}  // namespace libc
