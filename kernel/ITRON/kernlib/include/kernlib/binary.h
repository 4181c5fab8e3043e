// Memory helpers.
#pragma once

#include "kernlib/types.h"

namespace kernlib {

void bzero(void* p, W n);

// Source first. The result is that of a byte-at-a-time copy from the lowest address
// up, whatever the overlap.
void bcopy(const void* src, void* dst, W n);

}  // namespace kernlib
