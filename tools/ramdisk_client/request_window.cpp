#include "ramdisk_client/request_window.h"

#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_message.h"

namespace ramdisk_client {
namespace {

using kernlib::E_TMOUT;
using rd::device_reply;
using rd::device_request;
using rd::RD_DATA_MAX;
using rd::RD_REPLY_SIZE;

// The request up to its data: what every request but a write sends.
constexpr W REQUEST_HEADER_SIZE = __builtin_offsetof(device_request, body.data);

// Fills the words before the data. Only the bytes that are sent are written.
void fill_request(const connection* c, device_request* request, W command, W offset, W length,
                  W handle) {
    request->reply_port = c->reply_port;
    request->command = command;
    request->unused[0] = 0;
    request->unused[1] = 0;
    request->body.handle = handle;
    request->body.offset = offset;
    request->body.length = length;
}

// Replies that the reply port must have room for: the window and one probe.
W port_slots(W window) { return window + 1; }

// A kernel without timed waits refuses trcv_mbf as a call it does not know or support;
// the client then waits as long as it takes, as it would without the check below.
ER wait_for_reply(connection* c, device_reply* reply, W* received) {
    if (c->timed_waits) {
        ER result = kernlib::trcv_mbf(reply, received, c->reply_port, REPLY_WAIT);
        if (result != kernlib::E_RSFN && result != kernlib::E_NOSPT) {
            return result;
        }
        c->timed_waits = false;
    }
    return kernlib::rcv_mbf(reply, received, c->reply_port);
}

enum name_lookup { NAME_OURS, NAME_GONE, NAME_NOT_KNOWN };

// Whether the driver's name still gives the port that the connection sends to.
name_lookup look_up_name(const connection* c) {
    ID port = 0;
    W found = kernlib::find_port(c->name, &port);
    if (found == kernlib::PM_EXCHANGE_FAILED) {
        return NAME_NOT_KNOWN;
    }
    return found != 0 || port != c->driver_port ? NAME_GONE : NAME_OURS;
}

// After a wait for a reply that timed out: true when the driver that took the request
// has certainly gone, so that no reply can come. Its name goes when it ends, but a driver
// started again may have registered the same port id at once; so while the name still
// gives the port, a probe goes behind the request: a read of nothing, which changes no
// disk. A driver answers requests in the order it takes them, so a probe answered first
// was taken by another driver than the request (take_reply() sees that).
//
// A wait times out only for the newest request: a send returns once the driver has
// taken the request, and the driver takes one only after answering the one before.
bool driver_gone(connection* c) {
    name_lookup name = look_up_name(c);
    if (name != NAME_OURS) {
        return name == NAME_GONE;  // not known: looked at again after the next wait
    }
    // Owed: the request waited for (out of the window already), those behind it, probes.
    if (c->in_flight + 1 + c->probes_owed >= port_slots(c->window)) {
        return false;  // no room for its reply; the name is looked at again instead
    }
    device_request probe;
    fill_request(c, &probe, rd::RD_READ, 0, 0, c->next_handle);
    // Bounded like the wait, so that a driver that takes nothing does not hold the client.
    ER sent = kernlib::tsnd_mbf(c->driver_port, REQUEST_HEADER_SIZE, &probe, REPLY_WAIT);
    if (sent == kernlib::E_OK) {
        ++c->next_handle;
        ++c->probes_owed;
        return false;
    }
    return sent != E_TMOUT;  // the port is gone
}

// The handle of the newest request in flight behind the one awaited, or that one's own:
// the probes sent while it is awaited have higher handles.
W newest_request(const connection* c, W awaited) {
    return c->in_flight > 0 ? c->sent[(c->first + c->in_flight - 1) % WINDOW_MAX].handle : awaited;
}

// A later request's reply has come before the awaited one's: that request is answered.
void mark_answered_early(connection* c, W handle) {
    for (W i = 0; i < c->in_flight; ++i) {
        pending_request& p = c->sent[(c->first + i) % WINDOW_MAX];
        if (p.handle == handle) {
            p.answered_early = true;
        }
    }
}

// A whole reply whose handle is not the one awaited: true when it is to be passed over,
// otherwise false with the failure it shows in *failure.
bool passed_over(connection* c, W handle, W answered, client_result* failure) {
    // Requests and probes have rising handles and are answered in that order.
    if (answered > c->answered_handle && answered < handle) {
        // A probe answered after its request, or a request given up before.
        c->probes_owed -= c->probes_owed > 0 ? 1 : 0;
        return true;
    }
    W newest = newest_request(c, handle);
    if (answered > newest && answered < c->next_handle) {
        // A probe answered before the request: another driver took it.
        *failure = {CLIENT_REPLY_LOST, 0, 0};
        return false;
    }
    if (answered > handle && answered <= newest) {
        // A later request answered first: by another driver, if this one has gone with
        // the request; otherwise the driver answers out of order.
        if (look_up_name(c) == NAME_GONE) {
            *failure = {CLIENT_REPLY_LOST, 0, 0};
            return false;
        }
        mark_answered_early(c, answered);
    }
    // The driver that is there answered with another request's handle, or with one never
    // sent.
    *failure = {CLIENT_WRONG_HANDLE, answered, handle};
    return false;
}

// Waits for the whole reply to the request with this handle, passing over the replies
// to probes sent before it and late replies to requests already given up.
client_result await(connection* c, W handle, device_reply* reply) {
    for (;;) {
        W received = 0;
        ER result = wait_for_reply(c, reply, &received);
        if (result == E_TMOUT) {
            if (driver_gone(c)) {
                return {CLIENT_REPLY_LOST, 0, 0};
            }
            continue;
        }
        if (result != kernlib::E_OK) {
            return {CLIENT_RECEIVE_FAILED, result, 0};
        }
        // Every reply has the same size; the handle ties it to its request.
        if (received != RD_REPLY_SIZE) {
            return {CLIENT_BAD_REPLY, received, 0};
        }
        if (reply->open.handle == handle) {
            c->answered_handle = handle;
            return client_ok();
        }
        client_result failure;
        if (!passed_over(c, handle, reply->open.handle, &failure)) {
            return failure;
        }
    }
}

client_result check_status(W error, W error_detail) {
    if (error != 0 || error_detail != 0) {
        return {CLIENT_DEVICE_ERROR, error != 0 ? error : error_detail, 0};
    }
    return client_ok();
}

// A driver never does more than it was asked; an answer that says so is not trusted.
client_result check_done(W done_length, W length) {
    return done_length > length ? client_result{CLIENT_BAD_REPLY, done_length, 0} : client_ok();
}

// The words of the reply that its command defines, each as the driver sets them.
client_result check_reply(const device_reply& reply, W command, W length) {
    switch (command) {
        case rd::RD_OPEN: {
            client_result status = check_status(reply.open.error, reply.open.error_detail);
            if (succeeded(status) && reply.open.disk_size < 0) {
                status = {CLIENT_BAD_REPLY, reply.open.disk_size, 0};
            }
            return status;
        }
        case rd::RD_READ: {
            client_result status = check_status(reply.read.error, reply.read.error_detail);
            return succeeded(status) ? check_done(reply.read.done_length, length) : status;
        }
        case rd::RD_WRITE: {
            client_result status = check_status(reply.write.error, reply.write.error_detail);
            return succeeded(status) ? check_done(reply.write.done_length, length) : status;
        }
        default:
            return check_status(reply.status.error, reply.status.error_detail);
    }
}

}  // namespace

bool connection_broken(client_status status) {
    return status == CLIENT_RECEIVE_FAILED || status == CLIENT_DRIVER_ENDED ||
           status == CLIENT_REPLY_LOST;
}

client_result connect(connection* c, const char* name) {
    c->name = name;
    c->driver_port = 0;
    c->reply_port = 0;
    c->window = 0;
    c->next_handle = 1;
    c->answered_handle = 0;
    c->probes_owed = 0;
    c->timed_waits = true;
    c->first = 0;
    c->in_flight = 0;
    ID driver = 0;
    W found = kernlib::find_port(name, &driver);
    if (found != 0 || driver <= 0) {
        return {CLIENT_NOT_FOUND, found, 0};
    }
    // Room for every reply that can be owed: the driver may send before this task waits
    // in rcv_mbf, and a port without room would keep the driver waiting instead. A kernel
    // short of buffer space gets a smaller window; a window of one still works.
    for (W window = WINDOW_MAX; window >= 1; window /= 2) {
        ID port = kernlib::get_port(port_slots(window) * RD_REPLY_SIZE, RD_REPLY_SIZE);
        if (port != 0) {
            c->driver_port = driver;
            c->reply_port = port;
            c->window = window;
            return client_ok();
        }
    }
    return {CLIENT_NO_REPLY_PORT, 0, 0};
}

void disconnect(connection* c) {
    if (c->reply_port != 0) {
        kernlib::del_mbf(c->reply_port);
        c->reply_port = 0;
    }
    c->in_flight = 0;
}

client_result send_request(connection* c, W command, W offset, W length, const char* data, W tag) {
    device_request request;
    W handle = c->next_handle;
    fill_request(c, &request, command, offset, length, handle);
    W size = REQUEST_HEADER_SIZE;
    if (command == rd::RD_WRITE) {
        W carried = length < 0 ? 0 : (length < RD_DATA_MAX ? length : RD_DATA_MAX);
        for (W i = 0; i < carried; ++i) {
            request.body.data[i] = data[i];
        }
        size += carried;
    }
    ER result = kernlib::snd_mbf(c->driver_port, size, &request);
    if (result != kernlib::E_OK) {
        // The port was found by the driver's name: deleted while the request waited, or
        // before it was sent, it went with the driver.
        bool ended = result == kernlib::E_DLT || result == kernlib::E_NOEXS;
        return {ended ? CLIENT_DRIVER_ENDED : CLIENT_SEND_FAILED, result, 0};
    }
    ++c->next_handle;
    W slot = (c->first + c->in_flight) % WINDOW_MAX;
    c->sent[slot] = {handle, command, offset, length, tag, false};
    ++c->in_flight;
    return client_ok();
}

client_result take_reply(connection* c, device_reply* reply, pending_request* asked) {
    *asked = c->sent[c->first];
    c->first = (c->first + 1) % WINDOW_MAX;
    --c->in_flight;
    if (asked->answered_early) {
        // Its reply was taken for the wrong one already; none is owed.
        return {CLIENT_WRONG_HANDLE, asked->handle, asked->handle};
    }
    client_result status = await(c, asked->handle, reply);
    if (succeeded(status)) {
        status = check_reply(*reply, asked->command, asked->length);
    }
    return status;
}

client_result drain(connection* c) {
    while (!window_empty(c)) {
        device_reply reply;
        pending_request asked;
        client_result status = take_reply(c, &reply, &asked);
        if (connection_broken(status.status)) {
            c->in_flight = 0;
            return status;
        }
    }
    return client_ok();
}

}  // namespace ramdisk_client
