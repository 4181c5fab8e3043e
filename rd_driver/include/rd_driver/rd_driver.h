// The RAM disk driver: its state, start-up and the dispatcher of device requests.
#pragma once

#include "kernlib/types.h"
#include "rd_driver/device_request.h"

namespace rd {

extern ID recvport;  // where requests arrive
extern W ramdisk;    // address of the disk's first byte
extern W rd_size;    // disk size in bytes

constexpr W RD_DEFAULT_SIZE = 0x200000;

void init_rd_driver(W size);
void init_rd(W size);
[[noreturn]] void main_loop();

// Routes one received request by its command; received_size is the length of the
// message as the kernel delivered it. The request's RD_REQUEST_MAX bytes are the
// receive buffer's: those past received_size are cleared before any field is read.
void doit(device_request* request, W received_size);

// The operations: each answers on reply_port (send_reply, kept_replies.h) and returns 0,
// control E_NOSPT. They read only the body's fields; write_rd takes `length` as at most
// the data bytes present, which doit sees to.
W open_rd(ID reply_port, device_request_body* body);
W close_rd(ID reply_port, device_request_body* body);
W read_rd(ID reply_port, device_request_body* body);
W write_rd(ID reply_port, device_request_body* body);
W control_rd(ID reply_port, device_request_body* body);

}  // namespace rd
