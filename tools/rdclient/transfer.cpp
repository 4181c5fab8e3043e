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

// The driver answers less than nothing only for a request past the end of the disk, with
// how far past it starts.
bool sound_done(const pending_request& asked, W done, W disk_size) {
    return done >= 0 || asked.offset + done == disk_size;
}

// A transfer stops sending at the first of these; the replies to what was sent before
// are still taken in order, so that their bytes reach the output or count as stored,
// and the stop is reported only when none is left before it.
struct stop {
    bool sending_ended = false;
    transfer_result pending = started();  // what ends the transfer once the window is empty
};

// A reply that fails, or a failure of the transfer's own: the replies still in flight
// are dropped (their requests lie behind the failure), unless none can come any more.
transfer_result ended(connection* c, transfer_result r) {
    if (r.status != TRANSFER_CLIENT_FAILED || !connection_broken(r.client)) {
        drain(c);
    }
    return r;
}

transfer_result client_failed(transfer_result r, client_status status) {
    r.status = TRANSFER_CLIENT_FAILED;
    r.client = status;
    return r;
}

}  // namespace

transfer_result read_to_fd(connection* c, W disk_size, W offset, W length, int out_fd,
                           const progress& p) {
    transfer_result r = started();
    stop s;
    W asked_total = 0;  // bytes asked for by the requests sent
    for (;;) {
        while (!s.sending_ended && !window_full(c) && asked_total < length) {
            UW position = static_cast<UW>(offset) + static_cast<UW>(asked_total);
            W asked = smallest(smallest(length - asked_total, RD_DATA_MAX), room_at(position));
            if (ends_below_limit(&s.pending, asked)) {
                s.sending_ended = true;
                break;
            }
            client_status sent =
                send_request(c, rd::RD_READ, static_cast<W>(position), asked, nullptr);
            if (sent != CLIENT_OK) {
                s.pending = client_failed(r, sent);
                s.sending_ended = true;
                break;
            }
            asked_total += asked;
        }
        if (window_empty(c)) {
            break;
        }
        rd::device_reply reply;
        pending_request asked;
        client_status status = take_reply(c, &reply, &asked);
        if (status == CLIENT_OK && !sound_done(asked, reply.read.done_length, disk_size)) {
            c->code = reply.read.done_length;
            status = CLIENT_BAD_REPLY;
        }
        if (status != CLIENT_OK) {
            return ended(c, client_failed(r, status));
        }
        W got = bytes_read(reply);
        if (!write_all(out_fd, reply.read.data, got)) {
            r.status = TRANSFER_OUTPUT_FAILED;
            r.code = libc::errno;
            return ended(c, r);
        }
        W before = r.moved;
        r.moved += got;
        note_progress(p, before, r.moved);
        if (cut_short(&r, static_cast<UW>(asked.offset), asked.length, reply.read.done_length)) {
            return ended(c, r);
        }
    }
    if (s.pending.status != TRANSFER_OK) {
        s.pending.moved = r.moved;
        return s.pending;
    }
    return r;
}

transfer_result write_from_fd(connection* c, W disk_size, W offset, int in_fd, const progress& p) {
    transfer_result r = started();
    stop s;
    W asked_total = 0;  // bytes carried by the requests sent
    char block[RD_DATA_MAX];
    for (;;) {
        while (!s.sending_ended && !window_full(c)) {
            // Whole blocks, so that only the last request is short.
            W filled = 0;
            bool input_ended = false;
            while (filled < RD_DATA_MAX) {
                int n = libc::read(in_fd, block + filled, RD_DATA_MAX - filled);
                if (n < 0) {
                    s.pending.status = TRANSFER_INPUT_FAILED;
                    s.pending.code = libc::errno;
                    input_ended = true;
                    break;
                }
                if (n == 0) {
                    input_ended = true;
                    break;
                }
                filled += smallest(n, RD_DATA_MAX - filled);
            }
            if (s.pending.status == TRANSFER_INPUT_FAILED) {
                s.sending_ended = true;  // what was read before the failure is not sent
                break;
            }
            s.sending_ended = input_ended;
            if (filled == 0) {
                break;
            }
            UW position = static_cast<UW>(offset) + static_cast<UW>(asked_total);
            W asked = smallest(filled, room_at(position));
            if (ends_below_limit(&s.pending, asked)) {
                s.sending_ended = true;
                break;
            }
            // The input bytes go with the request, so that a request that NUMBER_MAX cut
            // counts as cut even when the driver did all it was asked.
            client_status sent =
                send_request(c, rd::RD_WRITE, static_cast<W>(position), asked, block, filled);
            if (sent != CLIENT_OK) {
                s.pending = client_failed(r, sent);
                s.sending_ended = true;
                break;
            }
            asked_total += asked;
        }
        if (window_empty(c)) {
            break;
        }
        rd::device_reply reply;
        pending_request asked;
        client_status status = take_reply(c, &reply, &asked);
        if (status == CLIENT_OK && !sound_done(asked, reply.write.done_length, disk_size)) {
            c->code = reply.write.done_length;
            status = CLIENT_BAD_REPLY;
        }
        if (status != CLIENT_OK) {
            return ended(c, client_failed(r, status));
        }
        W done = reply.write.done_length;
        W before = r.moved;
        r.moved += done > 0 ? done : 0;
        note_progress(p, before, r.moved);
        // Input that was not stored counts as cut, also where NUMBER_MAX kept it back.
        if (cut_short(&r, static_cast<UW>(asked.offset), asked.tag, done)) {
            return ended(c, r);
        }
    }
    if (s.pending.status != TRANSFER_OK) {
        s.pending.moved = r.moved;
        return s.pending;
    }
    return r;
}

}  // namespace rdclient
