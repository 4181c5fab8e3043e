#include "transfer.h"

#include "libc/errno.h"
#include "libc/lowlib.h"
#include "number.h"

namespace rdclient {
namespace {

using kernlib::UW;
using rd::RD_DATA_MAX;

W smallest(W a, W b) { return a < b ? a : b; }

// Bytes that a request at position may still ask for without passing NUMBER_MAX.
W room_at(UW position) { return static_cast<W>(static_cast<UW>(NUMBER_MAX) - position); }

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

// The request at position asked for `asked` bytes and the driver did done of them.
bool cut_short(transfer_result* r, UW position, W asked, W done) {
    if (done >= asked) {
        return false;
    }
    r->status = TRANSFER_CUT;
    r->end_offset = static_cast<W>(position) + done;
    return true;
}

// At NUMBER_MAX no room is left for a request, and no disk reaches past it.
bool ends_below_limit(transfer_result* r, W asked) {
    if (asked > 0) {
        return false;
    }
    r->status = TRANSFER_CUT;
    r->end_offset = NUMBER_MAX;
    return true;
}

transfer_result started() { return {TRANSFER_OK, CLIENT_OK, 0, 0, 0}; }

}  // namespace

transfer_result read_to_fd(connection* c, W offset, W length, int out_fd, const progress& p) {
    transfer_result r = started();
    char block[RD_DATA_MAX];
    while (r.moved < length) {
        UW position = static_cast<UW>(offset) + static_cast<UW>(r.moved);
        W asked = smallest(smallest(length - r.moved, RD_DATA_MAX), room_at(position));
        if (ends_below_limit(&r, asked)) {
            break;
        }
        W done = 0;
        r.client = read_block(c, static_cast<W>(position), asked, block, &done);
        if (r.client != CLIENT_OK) {
            r.status = TRANSFER_CLIENT_FAILED;
            break;
        }
        W got = done > 0 ? done : 0;
        if (!write_all(out_fd, block, got)) {
            r.status = TRANSFER_OUTPUT_FAILED;
            r.code = libc::errno;
            break;
        }
        W before = r.moved;
        r.moved += got;
        note_progress(p, before, r.moved);
        if (cut_short(&r, position, asked, done)) {
            break;
        }
    }
    return r;
}

transfer_result write_from_fd(connection* c, W offset, int in_fd, const progress& p) {
    transfer_result r = started();
    char block[RD_DATA_MAX];
    bool input_ended = false;
    while (!input_ended) {
        // Whole blocks, so that only the last request is short.
        W filled = 0;
        while (filled < RD_DATA_MAX) {
            int n = libc::read(in_fd, block + filled, RD_DATA_MAX - filled);
            if (n < 0) {
                r.status = TRANSFER_INPUT_FAILED;
                r.code = libc::errno;
                return r;
            }
            if (n == 0) {
                input_ended = true;
                break;
            }
            filled += smallest(n, RD_DATA_MAX - filled);
        }
        if (filled == 0) {
            break;
        }
        UW position = static_cast<UW>(offset) + static_cast<UW>(r.moved);
        W asked = smallest(filled, room_at(position));
        if (ends_below_limit(&r, asked)) {
            break;
        }
        W done = 0;
        r.client = write_block(c, static_cast<W>(position), block, asked, &done);
        if (r.client != CLIENT_OK) {
            r.status = TRANSFER_CLIENT_FAILED;
            break;
        }
        W before = r.moved;
        r.moved += done > 0 ? done : 0;
        note_progress(p, before, r.moved);
        // Input that was not stored counts as cut, also where NUMBER_MAX kept it back.
        if (cut_short(&r, position, filled, done)) {
            break;
        }
    }
    return r;
}

}  // namespace rdclient
