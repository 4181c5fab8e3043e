#include "kernlib/message_port.h"

#include "kernlib/sys_message.h"

namespace kernlib {

ER sys_errno = E_OK;

ID get_port(W bufsz, W maxmsz) {
    mbf_packet packet = {0, 0, bufsz, maxmsz};
    for (ID id = PORT_FIRST_ID; id <= PORT_LAST_ID; ++id) {
        // Any refusal, whatever its code, just means this id is not ours.
        if (cre_mbf(id, &packet) == E_OK) {
            return id;
        }
    }
    return 0;
}

W get_req(ID port, void* buf, W* size_out) {
    sys_errno = rcv_mbf(buf, size_out, port);
    return sys_errno == E_OK ? *size_out : 0;
}

}  // namespace kernlib
