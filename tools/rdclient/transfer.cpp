#include "rdclient/transfer.h"

#include "libc/errno.h"
#include "libc/lowlib.h"

namespace rdclient {
namespace {

using rd::RD_DATA_MAX;

// The descriptor of one side of a transfer and the progress shown for it.
struct fd_end {
    int fd;
    const progress* p;
};

// The layer's write result is no contract of the system: a negative one is a failure
// and a short one leaves the rest to write; 0 or more than asked counts as all written.
bool write_all(int fd, const char* buf, W length) {
    while (length > 0) {
        int written = libc::write(fd, buf, length);
        if (written < 0) {
            return false;
        }
        if (written == 0 || written >= length) {
            return true;
        }
        buf += written;
        length -= written;
    }
    return true;
}

bool store_to_fd(void* context, W, const char* data, W length, W* code) {
    if (!write_all(static_cast<fd_end*>(context)->fd, data, length)) {
        *code = libc::errno;
        return false;
    }
    return true;
}

// Reads until the block is whole or the input ends.
W fill_from_fd(void* context, char* block, W* code) {
    int fd = static_cast<fd_end*>(context)->fd;
    W filled = 0;
    while (filled < RD_DATA_MAX) {
        int n = libc::read(fd, block + filled, RD_DATA_MAX - filled);
        if (n < 0) {
            *code = libc::errno;
            return -1;
        }
        if (n == 0) {
            break;
        }
        filled += n < RD_DATA_MAX - filled ? n : RD_DATA_MAX - filled;
    }
    return filled;
}

void show_progress(void* context, W before, W after) {
    note_progress(*static_cast<fd_end*>(context)->p, before, after);
}

}  // namespace

transfer_result read_to_fd(connection* c, W disk_size, W offset, W length, int out_fd,
                           const progress& p) {
    fd_end out = {out_fd, &p};
    return read_blocks(c, disk_size, offset, length, {&out, store_to_fd, show_progress});
}

transfer_result write_from_fd(connection* c, W disk_size, W offset, int in_fd, const progress& p) {
    fd_end in = {in_fd, &p};
    return write_blocks(c, disk_size, offset, {&in, fill_from_fd, show_progress});
}

}  // namespace rdclient
