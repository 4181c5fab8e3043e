// Message ports: message buffers made under the first free id from 100 to 256.
#pragma once

#include "kernlib/types.h"

namespace kernlib {

// Creation packet of cre_mbf.
struct mbf_packet {
    W exinf;   // carries nothing; 0
    W mbfatr;  // 0
    W bufsz;   // bytes of message data the kernel may hold; 0 holds none
    W maxmsz;  // largest message in bytes
};
static_assert(sizeof(mbf_packet) == 16);
static_assert(__builtin_offsetof(mbf_packet, bufsz) == 8);
static_assert(__builtin_offsetof(mbf_packet, maxmsz) == 12);

constexpr ID PORT_FIRST_ID = 100;
constexpr ID PORT_LAST_ID = 256;

// Kernel result of the last get_req.
extern ER sys_errno;

// The first id from 100 to 256 under which a buffer could be made, or 0.
ID get_port(W bufsz, W maxmsz);
ID alloc_port(W a, W b);

// Waits for one message on port; the kernel result goes to sys_errno. Returns the
// received size on success, else 0; callers test sys_errno.
W get_req(ID port, void* buf, W* size_out);

}  // namespace kernlib
