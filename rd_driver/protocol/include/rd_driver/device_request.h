// The driver's protocol: device requests as received and the replies sent back.
#pragma once

#include "kernlib/types.h"

namespace rd {

using kernlib::ID;
using kernlib::W;

enum : W {
    RD_OPEN = 0,
    RD_CLOSE = 1,
    RD_READ = 2,
    RD_WRITE = 3,
    RD_CONTROL = 4,
};

// The name under which the driver registers its port with the port manager.
constexpr char RD_PORT_NAME[] = "driver.ramdisk";

constexpr W RD_DATA_MAX = 1024;     // data bytes in one request or reply
constexpr W RD_REPLY_SIZE = 1060;   // every reply, whatever the command
constexpr W RD_REQUEST_MAX = 1052;  // a write of RD_DATA_MAX bytes

// The words from `handle` on, handed to the operations.
struct device_request_body {
    W handle;
    W offset;
    W length;
    char data[RD_DATA_MAX];
};

struct device_request {
    ID reply_port;
    W command;
    W unused[2];
    device_request_body body;
};
static_assert(sizeof(device_request) == RD_REQUEST_MAX);
static_assert(__builtin_offsetof(device_request, command) == 4);
static_assert(__builtin_offsetof(device_request, body) == 16);
static_assert(__builtin_offsetof(device_request, body.offset) == 20);
static_assert(__builtin_offsetof(device_request, body.length) == 24);
static_assert(__builtin_offsetof(device_request, body.data) == 28);

struct device_reply_header {
    W words[4];  // sent as zeros
};

struct open_reply {
    device_reply_header header;
    W handle;
    W disk_size;
    W error;
    W error_detail;
};

struct status_reply {  // close and control
    device_reply_header header;
    W handle;
    W error;
    W error_detail;
};

struct read_reply {
    device_reply_header header;
    W handle;
    W error;
    W error_detail;
    W reserved;
    W done_length;
    char data[RD_DATA_MAX];
};

struct write_reply {
    device_reply_header header;
    W handle;
    W error;
    W error_detail;
    W done_length;
};

// Every reply is sent from a buffer of RD_REPLY_SIZE bytes, zero but for its fields.
union device_reply {
    char bytes[RD_REPLY_SIZE];
    open_reply open;
    status_reply status;
    read_reply read;
    write_reply write;
};
static_assert(sizeof(device_reply) == RD_REPLY_SIZE);
static_assert(sizeof(read_reply) == RD_REPLY_SIZE);
static_assert(__builtin_offsetof(open_reply, handle) == 16);
static_assert(__builtin_offsetof(open_reply, disk_size) == 20);
static_assert(__builtin_offsetof(open_reply, error) == 24);
static_assert(__builtin_offsetof(open_reply, error_detail) == 28);
static_assert(__builtin_offsetof(status_reply, error) == 20);
static_assert(__builtin_offsetof(status_reply, error_detail) == 24);
static_assert(__builtin_offsetof(read_reply, done_length) == 32);
static_assert(__builtin_offsetof(read_reply, data) == 36);
static_assert(__builtin_offsetof(write_reply, done_length) == 28);

}  // namespace rd
