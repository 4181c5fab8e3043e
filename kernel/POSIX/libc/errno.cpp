#include "libc/errno.h"

namespace libc {

int errno = 0;

}  // namespace libc
