#include "kernlib/port_manager.h"

#include "kernlib/message_port.h"
#include "kernlib/sys_message.h"

namespace kernlib {

// The same search as get_port; the maximum message size wraps in 32 bits.
ID alloc_port(W a, W b) {
    return get_port(a, static_cast<W>(static_cast<UW>(a) * static_cast<UW>(b)));
}

namespace {

// Copies name with its NUL into the field, reading no byte of name beyond the field's
// length. False when the name does not fit; the caller then sends nothing.
bool copy_name(char (&field)[PORT_NAME_FIELD], const char* name) {
    for (int i = 0; i < PORT_NAME_FIELD; ++i) {
        field[i] = name[i];
        if (name[i] == '\0') {
            return true;
        }
    }
    return false;
}

// One request/reply exchange over a reply port of its own, deleted on every path on
// which it was made. port_out, when given, receives the reply's port word.
W exchange(W operation, const char* name, ID port, ID* port_out) {
    // Cleared first, so the bytes after the name's NUL go out as 0.
    port_request request = {};
    if (!copy_name(request.name, name)) {
        return PM_EXCHANGE_FAILED;
    }

    // Room for exactly one reply.
    ID reply_port = get_port(sizeof(port_reply), sizeof(port_reply));
    if (reply_port == 0) {
        return PM_EXCHANGE_FAILED;
    }
    request.operation = operation;
    request.size = sizeof(port_request);
    request.reply_port = reply_port;
    request.port = port;
    if (snd_mbf(PORT_MANAGER_PORT, sizeof(port_request), &request) != E_OK) {
        del_mbf(reply_port);
        return PM_EXCHANGE_FAILED;
    }

    // A short answer leaves zeros, not stack contents, in what it did not cover.
    port_reply reply = {};
    W received = 0;
    if (rcv_mbf(&reply, &received, reply_port) != E_OK) {
        del_mbf(reply_port);
        return PM_EXCHANGE_FAILED;
    }
    if (port_out != nullptr) {
        *port_out = reply.port;
    }
    del_mbf(reply_port);
    return reply.result;
}

}  // namespace

W regist_port(const char* name, ID port) { return exchange(PM_REGIST, name, port, nullptr); }

W unregist_port(const char* name) { return exchange(PM_UNREGIST, name, 0, nullptr); }

W find_port(const char* name, ID* port_out) { return exchange(PM_FIND, name, 0, port_out); }

}  // namespace kernlib
