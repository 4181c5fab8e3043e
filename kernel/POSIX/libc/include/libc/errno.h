// The layer's error number of the last lowlib call, successful or not.
#pragma once

namespace libc {

extern int errno;

}  // namespace libc
