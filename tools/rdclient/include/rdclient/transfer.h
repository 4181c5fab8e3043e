// Transfers of any length between the disk and a descriptor: the client library's
// windowed transfer with the descriptor as the source or sink of its blocks, and the
// progress shown as they move.
#pragma once

#include "ramdisk_client/block_transfer.h"
#include "rdclient/progress.h"

namespace rdclient {

using ramdisk_client::connection;
using ramdisk_client::transfer_result;

// disk_size is the size that the driver's open answered (see block_transfer.h); a
// failed read or write of the descriptor leaves its errno as the result's code.

// offset and length from 0 to NUMBER_MAX; no request reaches past offset NUMBER_MAX.
transfer_result read_to_fd(connection* c, W disk_size, W offset, W length, int out_fd,
                           const progress& p);
// Until the end of the input.
transfer_result write_from_fd(connection* c, W disk_size, W offset, int in_fd, const progress& p);

}  // namespace rdclient
