// A transfer of any length between the disk and its caller, in requests of at most
// RD_DATA_MAX bytes kept in flight through the request window: a read hands its blocks
// to a sink in order, a write takes them from a source. Each reply is checked against
// what its request asked; the first that fails or is cut ends the transfer. rdclient's
// reads and writes and the nbdkit plugin's both go through here.
#pragma once

#include "ramdisk_client/request_window.h"

namespace ramdisk_client {

// Where a write's blocks come from.
struct block_source {
    void* context;
    // Fills block with the next RD_DATA_MAX bytes; fewer (0 included) only at the end of
    // the input, after which it is not called again. -1 when reading failed, with the
    // failure's code in *code: the bytes of that block are not sent.
    W (*fill)(void* context, char* block, W* code);
    // May be null: the bytes stored so far went from before to after.
    void (*moved)(void* context, W before, W after);
};

// Where a read's blocks go, in the order of the disk.
struct block_sink {
    void* context;
    // Takes the length bytes (0 or more) read at `at` bytes from the transfer's start;
    // false when it failed, with the failure's code in *code.
    bool (*store)(void* context, W at, const char* data, W length, W* code);
    // May be null: the bytes read so far went from before to after.
    void (*moved)(void* context, W before, W after);
};

enum transfer_status : W {
    TRANSFER_OK = 0,
    TRANSFER_CUT,            // the disk ended first; end_offset says where
    TRANSFER_CLIENT_FAILED,  // client says how and why
    TRANSFER_INPUT_FAILED,   // code: the source's
    TRANSFER_OUTPUT_FAILED,  // code: the sink's
};

struct transfer_result {
    transfer_status status;
    client_result client;  // TRANSFER_CLIENT_FAILED
    W moved;               // bytes that reached the disk or the sink
    W end_offset;          // TRANSFER_CUT: the end of the disk as the driver answered it
    W code;                // TRANSFER_INPUT_FAILED, TRANSFER_OUTPUT_FAILED
    pending_request cut;   // TRANSFER_CUT: the request that was cut, as it was asked (none
                           // when REQUEST_LIMIT kept the transfer from the disk's end)
    // How the replies still in flight after a failure were taken: CLIENT_OK, or the
    // failure after which none could come.
    client_result drained;
};

// Both: disk_size is the size that the driver's open answered; a done_length below 0 is
// sound only for a request that starts past it, saying how far past, and any other is a
// malformed reply. offset from 0 to REQUEST_LIMIT; no request reaches past REQUEST_LIMIT.

// length bytes from offset, length from 0 to REQUEST_LIMIT.
transfer_result read_blocks(connection* c, W disk_size, W offset, W length, const block_sink& sink);
// Until the source ends.
transfer_result write_blocks(connection* c, W disk_size, W offset, const block_source& source);

}  // namespace ramdisk_client
