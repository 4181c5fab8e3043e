#include "ramdisk_client/block_transfer.h"

#include "ramdisk_client/ramdisk_client.h"

namespace ramdisk_client {
namespace {

using kernlib::UW;
using rd::RD_DATA_MAX;

W smallest(W a, W b) { return a < b ? a : b; }

// What one transfer asks for, and where its blocks come from or go.
struct plan {
    W command;  // RD_READ or RD_WRITE
    W disk_size;
    W offset;
    W length;  // a read's; a write's source says where it ends
    const block_source* source;
    const block_sink* sink;
};

// Requests go out while the window has room and the plan has more; the first failure
// to send, or the end of the plan, ends the sending. A send that failed, or an input
// that did, counts only after the replies to the requests before it, which are taken
// and checked first: the stop is held in `pending` until the window is empty.
struct pump {
    plan p;
    W asked_total = 0;  // bytes asked for by the requests sent
    bool sending_ended = false;
    transfer_result pending;  // what ends the transfer once the window is empty
    char block[RD_DATA_MAX];
};

transfer_result started() {
    return {TRANSFER_OK, client_ok(), 0, 0, 0, {0, 0, 0, 0, 0, false}, client_ok()};
}

// Bytes that a request at position may still ask for without passing REQUEST_LIMIT.
W room_at(UW position) { return static_cast<W>(static_cast<UW>(REQUEST_LIMIT) - position); }

// At REQUEST_LIMIT no room is left for a request, and no disk reaches past it.
transfer_result cut_at_limit(transfer_result r) {
    r.status = TRANSFER_CUT;
    r.end_offset = REQUEST_LIMIT;
    return r;
}

transfer_result client_failed(transfer_result r, const client_result& failure) {
    r.status = TRANSFER_CLIENT_FAILED;
    r.client = failure;
    return r;
}

// The bytes of the next request: a read's share of what is left, or the next block of
// the write's input in pump::block. 0 when the plan has no more; -1 when the input failed
// (pump::pending says how).
W next_bytes(pump* t) {
    if (t->p.command == rd::RD_READ) {
        W left = t->p.length - t->asked_total;
        return left > 0 ? smallest(left, RD_DATA_MAX) : 0;
    }
    W code = 0;
    W filled = t->p.source->fill(t->p.source->context, t->block, &code);
    if (filled < 0) {
        t->pending.status = TRANSFER_INPUT_FAILED;
        t->pending.code = code;
        return -1;
    }
    // Whole blocks, so that only the last request is short.
    t->sending_ended = filled < RD_DATA_MAX;
    return filled;
}

// Sends while the window has room. A write's request carries its whole block as its
// tag, so that one that REQUEST_LIMIT cut counts as cut even when the driver did all it
// was asked.
void send_more(connection* c, pump* t) {
    while (!t->sending_ended && !window_full(c)) {
        W bytes = next_bytes(t);
        if (bytes <= 0) {
            t->sending_ended = true;
            return;
        }
        UW position = static_cast<UW>(t->p.offset) + static_cast<UW>(t->asked_total);
        W asked = smallest(bytes, room_at(position));
        if (asked <= 0) {
            t->pending = cut_at_limit(t->pending);
            t->sending_ended = true;
            return;
        }
        client_result sent =
            send_request(c, t->p.command, static_cast<W>(position), asked, t->block, bytes);
        if (!succeeded(sent)) {
            t->pending = client_failed(t->pending, sent);
            t->sending_ended = true;
            return;
        }
        t->asked_total += asked;
    }
}

// The driver answers less than nothing only for a request past the end of the disk, with
// how far past it starts.
bool sound_done(const pending_request& asked, W done, W disk_size) {
    return done >= 0 || asked.offset + done == disk_size;
}

// A reply that fails, or a failure of the transfer's own: the replies still in flight
// are taken and dropped (their requests lie behind the failure), unless none can come
// any more.
transfer_result ended(connection* c, transfer_result r) {
    if (r.status != TRANSFER_CLIENT_FAILED || !connection_broken(r.client.status)) {
        r.drained = drain(c);
    }
    return r;
}

void note_moved(const pump& t, W before, W after) {
    void (*moved)(void*, W, W) = t.p.sink != nullptr ? t.p.sink->moved : t.p.source->moved;
    void* context = t.p.sink != nullptr ? t.p.sink->context : t.p.source->context;
    if (moved != nullptr) {
        moved(context, before, after);
    }
}

// Takes the reply to the oldest request in flight and hands over what it moved. False
// when the transfer has ended, with *r saying how.
bool take_one(connection* c, pump* t, transfer_result* r) {
    rd::device_reply reply;
    pending_request asked;
    client_result status = take_reply(c, &reply, &asked);
    bool reading = t->p.command == rd::RD_READ;
    W done = 0;
    if (succeeded(status)) {
        done = reading ? reply.read.done_length : reply.write.done_length;
        if (!sound_done(asked, done, t->p.disk_size)) {
            status = {CLIENT_BAD_REPLY, done, 0};
        }
    }
    if (!succeeded(status)) {
        *r = ended(c, client_failed(*r, status));
        return false;
    }
    W before = r->moved;
    if (reading) {
        W got = bytes_read(reply);
        W code = 0;
        W at = static_cast<W>(static_cast<UW>(asked.offset) - static_cast<UW>(t->p.offset));
        if (!t->p.sink->store(t->p.sink->context, at, reply.read.data, got, &code)) {
            r->status = TRANSFER_OUTPUT_FAILED;
            r->code = code;
            *r = ended(c, *r);
            return false;
        }
        r->moved += got;
    } else {
        r->moved += done > 0 ? done : 0;
    }
    note_moved(*t, before, r->moved);
    // What was not done counts as cut; for a write also what REQUEST_LIMIT kept back.
    W wanted = reading ? asked.length : asked.tag;
    if (done < wanted) {
        r->status = TRANSFER_CUT;
        r->end_offset = asked.offset + done;
        r->cut = asked;
        *r = ended(c, *r);
        return false;
    }
    return true;
}

transfer_result run(connection* c, const plan& p) {
    pump t;
    t.p = p;
    t.pending = started();
    transfer_result r = started();
    for (;;) {
        send_more(c, &t);
        if (window_empty(c)) {
            break;
        }
        if (!take_one(c, &t, &r)) {
            return r;
        }
    }
    if (t.pending.status != TRANSFER_OK) {
        t.pending.moved = r.moved;
        return t.pending;
    }
    return r;
}

}  // namespace

transfer_result read_blocks(connection* c, W disk_size, W offset, W length,
                            const block_sink& sink) {
    return run(c, {rd::RD_READ, disk_size, offset, length, nullptr, &sink});
}

transfer_result write_blocks(connection* c, W disk_size, W offset, const block_source& source) {
    return run(c, {rd::RD_WRITE, disk_size, offset, 0, &source, nullptr});
}

}  // namespace ramdisk_client
