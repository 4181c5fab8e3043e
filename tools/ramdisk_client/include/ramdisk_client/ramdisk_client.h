// The client side of the RAM disk's device protocol one request at a time: each call
// sends its request and waits for the reply, on a connection with no request in flight.
#pragma once

#include "ramdisk_client/request_window.h"

namespace ramdisk_client {

constexpr const char* DRIVER_NAME = rd::RD_PORT_NAME;

client_result open_disk(connection* c, W* disk_size);
client_result close_disk(connection* c);

// length from 0 to RD_DATA_MAX. *done_length receives the driver's answer, which is
// less than length when the request reached past the end of the disk, and negative when
// offset lay beyond it; the bytes read, if any, are stored at data.
client_result read_block(connection* c, W offset, W length, char* data, W* done_length);
client_result write_block(connection* c, W offset, const char* data, W length, W* done_length);

// The bytes that a checked read reply carries: its done_length, at least 0.
W bytes_read(const rd::device_reply& reply);

}  // namespace ramdisk_client
