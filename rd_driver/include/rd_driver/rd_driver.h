// The RAM disk driver: its state, start-up and the dispatcher of device requests.
#pragma once

#include "kernlib/types.h"
#include "rd_driver/device_request.h"

namespace rd {

extern ID recvport;  // where requests arrive
extern W ramdisk;    // address of the disk's first byte
extern W rd_size;    // disk size in bytes

// Replies given up because the client's port had no room for them in time; the first
// is noted on the console.
extern W replies_dropped;
// False once the kernel has refused tsnd_mbf: replies then wait as long as it takes.
extern bool reply_waits_bounded;

constexpr W RD_DEFAULT_SIZE = 0x200000;

// How long a reply waits for room in the client's port (tsnd_mbf's time, milliseconds on
// the host kernel). A client that receives has room in its port or waits in rcv_mbf
// already, so it is answered at once; a client whose port stays full holds the driver,
// and every other client, no longer than this.
constexpr W RD_REPLY_WAIT = 2000;

void init_rd_driver(W size);
void init_rd(W size);
[[noreturn]] void main_loop();

// Routes one received request by its command; received_size is the length of the
// message as the kernel delivered it. The request's RD_REQUEST_MAX bytes are the
// receive buffer's: those past received_size are cleared before any field is read.
void doit(device_request* request, W received_size);

// The operations: each answers on reply_port and returns 0, control E_NOSPT. They read
// only the body's fields; write_rd takes `length` as at most the data bytes present,
// which doit sees to.
W open_rd(ID reply_port, device_request_body* body);
W close_rd(ID reply_port, device_request_body* body);
W read_rd(ID reply_port, device_request_body* body);
W write_rd(ID reply_port, device_request_body* body);
W control_rd(ID reply_port, device_request_body* body);

}  // namespace rd
