// Several device requests in flight on one reply port: sent in order, their replies
// taken in the same order (a driver answers requests in the order it takes them), each
// checked against its request, and a driver that has gone with requests in its hands
// told from one that is only slow. Built on kernlib alone, so that any client of the
// driver can use it, rdclient's transfers and the nbdkit plugin alike.
#pragma once

#include "kernlib/types.h"
#include "rd_driver/device_request.h"

namespace ramdisk_client {

using kernlib::ER;
using kernlib::ID;
using kernlib::W;

enum client_status : W {
    CLIENT_OK = 0,
    CLIENT_NOT_FOUND,       // code: find_port's result (0 when it answered no usable port)
    CLIENT_NO_REPLY_PORT,   // no port id was free
    CLIENT_SEND_FAILED,     // code: snd_mbf's result
    CLIENT_RECEIVE_FAILED,  // code: rcv_mbf's result
    CLIENT_BAD_REPLY,       // code: the received size, a negative disk size, or a done_length
                            // beyond the request (or, for a transfer, below nothing)
    CLIENT_WRONG_HANDLE,    // code: the handle that came, awaited: the one waited for; a
                            // driver that is there answered out of order or with a handle
                            // never sent
    CLIENT_DEVICE_ERROR,    // code: the reply's error word
    CLIENT_DRIVER_ENDED,    // code: snd_mbf's result (E_DLT, E_NOEXS): the driver's port
                            // went before the driver took the request
    CLIENT_REPLY_LOST,      // the driver that took the request has gone: no reply can come
};

// The largest offset or length a device request can carry; no request reaches past it.
constexpr W REQUEST_LIMIT = 0x7FFFFFFF;

// How an exchange with the driver went, with the code behind a failure.
struct client_result {
    client_status status;
    W code;     // as client_status says; 0 for CLIENT_OK
    W awaited;  // CLIENT_WRONG_HANDLE: the handle waited for
};

constexpr client_result client_ok() { return {CLIENT_OK, 0, 0}; }
inline bool succeeded(const client_result& r) { return r.status == CLIENT_OK; }

// After these no reply can come on the connection any more: every later request fails.
bool connection_broken(client_status status);

// Requests in flight at most. The driver's own port holds no message (it is made with a
// buffer of 0 bytes), so a send returns only once the driver has taken the request, and
// the driver takes the next one only after it has sent the reply to the one before: all
// the requests in flight but the newest are answered and their replies wait in the
// reply port. That port has room for the whole window and one probe's reply more, so the
// driver never waits to send a reply while this client waits to send it a request.
constexpr W WINDOW_MAX = 16;

// A request in flight, as it was asked.
struct pending_request {
    W handle;
    W command;
    W offset;
    W length;
    W tag;                // the caller's own word, handed back with the reply
    bool answered_early;  // its reply came while an earlier request's was awaited
};

struct connection {
    const char* name;  // the driver's registered name
    ID driver_port;
    ID reply_port;      // 0 when none is held
    W window;           // requests in flight at most: WINDOW_MAX, less if the kernel had
                        // no room for so large a reply port
    W next_handle;      // each request's and each probe's handle, echoed in its reply
    W answered_handle;  // the last request answered; the probes sent after it may still be
    W probes_owed;      // probes whose replies have not been passed over yet
    bool timed_waits;   // false once the kernel has refused trcv_mbf
    pending_request sent[WINDOW_MAX];  // a ring, the oldest at `first`
    W first;
    W in_flight;
};

// How long one wait for a reply lasts before the client looks whether the driver is
// still there: the fourth word of trcv_mbf, milliseconds on the host kernel.
constexpr W REPLY_WAIT = 200;

// Finds the driver under name and makes the reply port. On failure no port is held.
client_result connect(connection* c, const char* name);
// Deletes the reply port if one is held; may be called again. Replies still owed are
// lost with it.
void disconnect(connection* c);

inline bool window_full(const connection* c) { return c->in_flight >= c->window; }
inline bool window_empty(const connection* c) { return c->in_flight == 0; }

// Sends a request: open, close, read (data ignored) or write of length bytes from data
// (those from 0 to RD_DATA_MAX that exist are carried). Only with room in the window.
// On CLIENT_OK it is in flight; on a failure it was not sent.
client_result send_request(connection* c, W command, W offset, W length, const char* data,
                           W tag = 0);

// Waits for the reply to the oldest request in flight and checks it: its size, its
// handle, its error words, and for open a disk size of 0 or more, for read and write a
// done_length no larger than was asked. *asked is the request; the request leaves the
// window whatever the outcome.
client_result take_reply(connection* c, rd::device_reply* reply, pending_request* asked);

// Takes and drops the replies to every request still in flight, so that the port holds
// none of them; stops at a failure after which none can come, and returns it (CLIENT_OK
// when every reply came).
client_result drain(connection* c);

}  // namespace ramdisk_client
