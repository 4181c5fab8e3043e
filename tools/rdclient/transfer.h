// Transfers of any length between the disk and a descriptor, split into requests of at
// most RD_DATA_MAX bytes, each checked against the length that the driver did.
#pragma once

#include "progress.h"
#include "tools/ramdisk_client/ramdisk_client.h"

namespace rdclient {

enum transfer_status : W {
    TRANSFER_OK = 0,
    TRANSFER_CUT,            // the disk ended first; end_offset says where
    TRANSFER_CLIENT_FAILED,  // client says how; the connection's code says why
    TRANSFER_INPUT_FAILED,   // code: errno of the failed read
    TRANSFER_OUTPUT_FAILED,  // code: errno of the failed write
};

struct transfer_result {
    transfer_status status;
    client_status client;
    W moved;       // bytes that reached the disk or the output
    W end_offset;  // TRANSFER_CUT: the end of the disk as the driver answered it
    W code;
};

// disk_size is the size that the driver's open answered. A done_length below 0 is sound
// only for a request that starts past it, saying how far past; any other is malformed.

// offset and length from 0 to NUMBER_MAX; no request reaches past offset NUMBER_MAX.
transfer_result read_to_fd(connection* c, W disk_size, W offset, W length, int out_fd,
                           const progress& p);
// Until the end of the input.
transfer_result write_from_fd(connection* c, W disk_size, W offset, int in_fd, const progress& p);

}  // namespace rdclient
