// Replies kept for ports that could not take them at once. Each is sent with psnd_mbf,
// which never waits; one that finds no room is copied into a slot and chained behind the
// others of its port. Slots are taken from a fixed table, so that memory is bounded and
// nothing is touched until a reply is kept.
#include "rd_driver/kept_replies.h"

#include "kernlib/binary.h"
#include "kernlib/sys_debug.h"
#include "kernlib/sys_message.h"

namespace rd {

W replies_dropped = 0;
bool keeping_replies = true;

namespace {

using kernlib::E_OK;
using kernlib::E_TMOUT;
using kernlib::ER;
using kernlib::UW;

constexpr W NONE = -1;

struct kept_reply {
    W next;  // the slot kept next for the same port, or NONE; the next free one when free
    device_reply reply;
};

// A port that has replies kept, the oldest first.
struct waiting_port {
    ID port;
    W first;
    W last;
    W count;
};

kept_reply slots[RD_KEPT_MAX];
W slots_used = 0;    // slots from here on have never been used
W free_slot = NONE;  // freed slots, chained by next
W kept = 0;          // slots holding a reply
waiting_port waiting[RD_KEPT_MAX];
W waiting_count = 0;  // waiting[0 .. waiting_count - 1]
// How many waiting ports fall in each bucket of the port's low bits: a reply to a port in
// an empty bucket is sent without looking through the others.
constexpr UW BUCKETS = 256;
W waiting_in_bucket[BUCKETS];
W next_to_retry = 0;  // the port retry_now_and_then tries next
W requests_since_retry = 0;
W wait_now = RD_RETRY_FIRST;
bool limit_noted = false;
bool refusal_noted = false;

void drop_past_limit(ID port) {
    ++replies_dropped;
    if (!limit_noted) {
        limit_noted = true;
        kernlib::dbg_printf(
            "rd: no room to keep a reply to port %d: dropped (later drops are not noted)\n", port);
    }
}

void drop_refused(ID port, ER result) {
    ++replies_dropped;
    if (!refusal_noted) {
        refusal_noted = true;
        kernlib::dbg_printf(
            "rd: port %d refused a reply (error %d): dropped (later refusals are not noted)\n",
            port, result);
    }
}

UW bucket(ID port) { return static_cast<UW>(port) % BUCKETS; }

waiting_port* find_waiting(ID port) {
    if (waiting_in_bucket[bucket(port)] == 0) {
        return nullptr;
    }
    for (W i = 0; i < waiting_count; ++i) {
        if (waiting[i].port == port) {
            return &waiting[i];
        }
    }
    return nullptr;
}

W take_slot() {
    if (free_slot != NONE) {
        W slot = free_slot;
        free_slot = slots[slot].next;
        return slot;
    }
    return slots_used < RD_KEPT_MAX ? slots_used++ : NONE;
}

void keep(ID port, waiting_port* w, device_reply& reply) {
    if (w != nullptr && w->count >= RD_KEPT_PER_PORT) {
        drop_past_limit(port);
        return;
    }
    W slot = take_slot();
    if (slot == NONE) {
        drop_past_limit(port);
        return;
    }
    kernlib::bcopy(&reply, &slots[slot].reply, RD_REPLY_SIZE);
    slots[slot].next = NONE;
    if (w == nullptr) {
        w = &waiting[waiting_count++];
        *w = {port, slot, slot, 0};
        ++waiting_in_bucket[bucket(port)];
    } else {
        slots[w->last].next = slot;
        w->last = slot;
    }
    ++w->count;
    ++kept;
    wait_now = RD_RETRY_FIRST;
}

// Sends the port's kept replies, oldest first, until one finds no room. True when none
// is left; the caller then forgets the port.
bool deliver(waiting_port& w) {
    while (w.count > 0) {
        W slot = w.first;
        ER sent = kernlib::psnd_mbf(w.port, RD_REPLY_SIZE, &slots[slot].reply);
        if (sent == E_TMOUT) {
            return false;
        }
        if (sent != E_OK) {
            drop_refused(w.port, sent);
        }
        w.first = slots[slot].next;
        slots[slot].next = free_slot;
        free_slot = slot;
        --w.count;
        --kept;
        wait_now = RD_RETRY_FIRST;
    }
    return true;
}

void forget(waiting_port* w) {
    --waiting_in_bucket[bucket(w->port)];
    *w = waiting[--waiting_count];
}

// Tries one port; false when the port's replies are all gone and it was forgotten.
bool retry(W index) {
    if (deliver(waiting[index])) {
        forget(&waiting[index]);
        return false;
    }
    return true;
}

void forget_all() {
    if (waiting_count > 0) {  // otherwise every bucket is empty already
        kernlib::bzero(waiting_in_bucket, sizeof(waiting_in_bucket));
    }
    slots_used = 0;
    free_slot = NONE;
    kept = 0;
    waiting_count = 0;
    next_to_retry = 0;
    requests_since_retry = 0;
    wait_now = RD_RETRY_FIRST;
}

}  // namespace

void init_replies() {
    forget_all();
    limit_noted = false;
    refusal_noted = false;
    replies_dropped = 0;
    keeping_replies = true;
}

bool kernel_lacks_call(ER result) {
    return result == kernlib::E_RSFN || result == kernlib::E_NOSPT;
}

W replies_kept() { return kept; }

W retry_wait() { return wait_now; }

void send_reply(ID port, device_reply& reply) {
    if (!keeping_replies) {
        kernlib::snd_mbf(port, RD_REPLY_SIZE, &reply);
        return;
    }
    waiting_port* w = kept > 0 ? find_waiting(port) : nullptr;
    if (w != nullptr) {
        // A later reply goes behind the kept ones: the port may take them now.
        if (!deliver(*w)) {
            keep(port, w, reply);
            return;
        }
        forget(w);
    }
    ER sent = kernlib::psnd_mbf(port, RD_REPLY_SIZE, &reply);
    if (sent == E_TMOUT) {
        keep(port, nullptr, reply);
    } else if (kernel_lacks_call(sent)) {
        keeping_replies = false;
        kernlib::snd_mbf(port, RD_REPLY_SIZE, &reply);
    } else if (sent != E_OK) {
        drop_refused(port, sent);
    }
}

void retry_all_ports() {
    W before = kept;
    W i = 0;
    while (i < waiting_count) {
        // A port forgotten is replaced by the last one, which is tried next.
        i += retry(i) ? 1 : 0;
    }
    if (kept == before && wait_now < RD_RETRY_LAST) {
        wait_now = wait_now * 2 < RD_RETRY_LAST ? wait_now * 2 : RD_RETRY_LAST;
    }
}

void retry_now_and_then() {
    if (++requests_since_retry < RD_RETRY_EVERY || waiting_count == 0) {
        return;
    }
    requests_since_retry = 0;
    if (next_to_retry >= waiting_count) {
        next_to_retry = 0;
    }
    // A port forgotten is replaced by another, which is tried in its place next time.
    next_to_retry += retry(next_to_retry) ? 1 : 0;
}

void stop_keeping() {
    keeping_replies = false;
    for (W i = 0; i < waiting_count; ++i) {
        waiting_port& w = waiting[i];
        for (W slot = w.first; w.count > 0; slot = slots[slot].next, --w.count) {
            kernlib::snd_mbf(w.port, RD_REPLY_SIZE, &slots[slot].reply);
        }
    }
    forget_all();
}

}  // namespace rd
