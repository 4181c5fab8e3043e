// The client side of the RAM disk's device protocol: one request and its reply at a
// time, over a reply port of the client's own.
#pragma once

#include "kernlib/types.h"
#include "rd_driver/device_request.h"

namespace rdclient {

using kernlib::ER;
using kernlib::ID;
using kernlib::W;

constexpr const char* DRIVER_NAME = "driver.ramdisk";

enum client_status : W {
    CLIENT_OK = 0,
    CLIENT_NOT_FOUND,       // code: find_port's result (0 when it answered no usable port)
    CLIENT_NO_REPLY_PORT,   // no port id was free
    CLIENT_SEND_FAILED,     // code: snd_mbf's result
    CLIENT_RECEIVE_FAILED,  // code: rcv_mbf's result
    CLIENT_BAD_REPLY,       // code: the received size, a negative disk size, or a done_length
                            // beyond the request
    CLIENT_DEVICE_ERROR,    // code: the reply's error word
    CLIENT_DRIVER_ENDED,    // code: snd_mbf's result (E_DLT, E_NOEXS): the driver's port
                            // went before the driver took the request
    CLIENT_REPLY_LOST,      // the driver that took the request has gone: no reply can come
};

struct connection {
    const char* name;  // the driver's registered name
    ID driver_port;
    ID reply_port;      // 0 when none is held
    W next_handle;      // each request's and each probe's handle, echoed in its reply
    W answered_handle;  // the last request answered; the probes sent after it may still be
    bool timed_waits;   // false once the kernel has refused trcv_mbf
    W code;             // the kernel's or the driver's code behind the last failure
};

// How long one wait for a reply lasts before the client looks whether the driver is
// still there: the fourth word of trcv_mbf, milliseconds on the host kernel.
constexpr W REPLY_WAIT = 200;

// Finds the driver under name and makes the reply port. On failure no port is held.
client_status connect(connection* c, const char* name);
// Deletes the reply port if one is held; may be called again.
void disconnect(connection* c);

client_status open_disk(connection* c, W* disk_size);
client_status close_disk(connection* c);

// length from 0 to RD_DATA_MAX. *done_length receives the driver's answer, which is
// less than length when the request reached past the end of the disk, and negative when
// offset lay beyond it; the bytes read, if any, are stored at data.
client_status read_block(connection* c, W offset, W length, char* data, W* done_length);
client_status write_block(connection* c, W offset, const char* data, W length, W* done_length);

}  // namespace rdclient
