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

// The results of regist_port, unregist_port and find_port: the port manager's answers
// (port_reply.result) as the host kernel's port manager gives them, and 5, the client's
// own failure (no reply port, or the send or receive failed).
enum : W {
    PM_OK = 0,
    PM_NOT_FOUND = 1,        // find, unregister: no such name
    PM_NAME_TAKEN = 2,       // register: the name is registered already
    PM_MALFORMED = 3,        // size or operation wrong, name empty or without NUL, bad port
    PM_NO_PORT = 4,          // register: no message buffer has that id
    PM_EXCHANGE_FAILED = 5,  // the client's own: no answer could be had
    PM_TABLE_FULL = 6,       // register: the port manager's table is full
    PM_NOT_OWNER = 7,        // unregister: another task registered the name
};

W regist_port(const char* name, ID port);
W unregist_port(const char* name);
W find_port(const char* name, ID* port_out);

}  // namespace kernlib
