// bzero and bcopy, byte at a time for now.
#include "kernlib/binary.h"

namespace kernlib {

void bzero(void* p, W n) {
    UB* d = static_cast<UB*>(p);
    for (W i = 0; i < n; ++i) {
        d[i] = 0;
    }
}

void bcopy(const void* src, void* dst, W n) {
    const UB* s = static_cast<const UB*>(src);
    UB* d = static_cast<UB*>(dst);
    for (W i = 0; i < n; ++i) {
        d[i] = s[i];
    }
}

}  // namespace kernlib
