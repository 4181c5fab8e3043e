// Client of the port manager, which maps names to ports.
#pragma once

#include "kernlib/types.h"

namespace kernlib {

constexpr ID PORT_MANAGER_PORT = 11;

enum : W {
    PM_REGIST = 1,
    PM_UNREGIST = 2,
    PM_FIND = 3,
};

constexpr int PORT_NAME_FIELD = 44;  // a name has at most 43 bytes before its NUL

struct port_request {
    W operation;
    W size;  // 64
    ID reply_port;
    char name[PORT_NAME_FIELD];
    ID port;  // registration: the port registered; otherwise 0
    W reserved;
};
static_assert(sizeof(port_request) == 64);
static_assert(__builtin_offsetof(port_request, reply_port) == 8);
static_assert(__builtin_offsetof(port_request, name) == 12);
static_assert(__builtin_offsetof(port_request, port) == 56);
static_assert(__builtin_offsetof(port_request, reserved) == 60);

struct port_reply {
    W result;  // 0, or the port manager's failure code
    ID port;   // find: the port registered under the name
};
static_assert(sizeof(port_reply) == 8);
static_assert(__builtin_offsetof(port_reply, port) == 4);

// The client's own failure: no reply port, or the send or receive failed.
constexpr W PM_EXCHANGE_FAILED = 5;

W regist_port(const char* name, ID port);
W unregist_port(const char* name);
W find_port(const char* name, ID* port_out);

}  // namespace kernlib
