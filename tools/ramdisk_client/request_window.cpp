#include "request_window.h"

#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_message.h"

namespace rdclient {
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
    ID port = 0;
    W found = kernlib::find_port(c->name, &port);
    if (found == kernlib::PM_EXCHANGE_FAILED) {
        return false;  // nothing learnt; looked at again after the next wait
    }
    if (found != 0 || port != c->driver_port) {
        return true;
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

// Waits for the whole reply to the request with this handle, passing over the replies
// to probes sent before it.
client_status await(connection* c, W handle, device_reply* reply) {
    for (;;) {
        W received = 0;
        ER result = wait_for_reply(c, reply, &received);
        if (result == E_TMOUT) {
            if (driver_gone(c)) {
                c->code = 0;
                return CLIENT_REPLY_LOST;
            }
            continue;
        }
        if (result != kernlib::E_OK) {
            c->code = result;
            return CLIENT_RECEIVE_FAILED;
        }
        // Every reply has the same size; the handle ties it to its request. Requests and
        // probes have rising handles and are answered in that order.
        W answered = reply->open.handle;
        if (received == RD_REPLY_SIZE && answered == handle) {
            c->answered_handle = handle;
            return CLIENT_OK;
        }
        if (received == RD_REPLY_SIZE && answered > c->answered_handle && answered < handle) {
            // A probe, answered after its request.
            c->probes_owed -= c->probes_owed > 0 ? 1 : 0;
            continue;
        }
        if (received == RD_REPLY_SIZE && answered > handle && answered < c->next_handle) {
            // A probe or a later request answered before this one: another driver took it.
            c->code = 0;
            return CLIENT_REPLY_LOST;
        }
        c->code = received;
        return CLIENT_BAD_REPLY;
    }
}

client_status check_status(connection* c, W error, W error_detail) {
    if (error != 0 || error_detail != 0) {
        c->code = error != 0 ? error : error_detail;
        return CLIENT_DEVICE_ERROR;
    }
    return CLIENT_OK;
}

// A driver never does more than it was asked; an answer that says so is not trusted.
client_status check_done(connection* c, W done_length, W length) {
    if (done_length > length) {
        c->code = done_length;
        return CLIENT_BAD_REPLY;
    }
    return CLIENT_OK;
}

// The words of the reply that its command defines, each as the driver sets them.
client_status check_reply(connection* c, const device_reply& reply, W command, W length) {
    switch (command) {
        case rd::RD_OPEN: {
            client_status status = check_status(c, reply.open.error, reply.open.error_detail);
            if (status == CLIENT_OK && reply.open.disk_size < 0) {
                c->code = reply.open.disk_size;
                status = CLIENT_BAD_REPLY;
            }
            return status;
        }
        case rd::RD_READ: {
            client_status status = check_status(c, reply.read.error, reply.read.error_detail);
            return status == CLIENT_OK ? check_done(c, reply.read.done_length, length) : status;
        }
        case rd::RD_WRITE: {
            client_status status = check_status(c, reply.write.error, reply.write.error_detail);
            return status == CLIENT_OK ? check_done(c, reply.write.done_length, length) : status;
        }
        default:
            return check_status(c, reply.status.error, reply.status.error_detail);
    }
}

}  // namespace

bool connection_broken(client_status status) {
    return status == CLIENT_RECEIVE_FAILED || status == CLIENT_DRIVER_ENDED ||
           status == CLIENT_REPLY_LOST;
}

client_status connect(connection* c, const char* name) {
    c->name = name;
    c->driver_port = 0;
    c->reply_port = 0;
    c->window = 0;
    c->next_handle = 1;
    c->answered_handle = 0;
    c->probes_owed = 0;
    c->timed_waits = true;
    c->code = 0;
    c->first = 0;
    c->in_flight = 0;
    ID driver = 0;
    W found = kernlib::find_port(name, &driver);
    if (found != 0 || driver <= 0) {
        c->code = found;
        return CLIENT_NOT_FOUND;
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
            return CLIENT_OK;
        }
    }
    return CLIENT_NO_REPLY_PORT;
}

void disconnect(connection* c) {
    if (c->reply_port != 0) {
        kernlib::del_mbf(c->reply_port);
        c->reply_port = 0;
    }
    c->in_flight = 0;
}

client_status send_request(connection* c, W command, W offset, W length, const char* data, W tag) {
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
        c->code = result;
        // The port was found by the driver's name: deleted while the request waited, or
        // before it was sent, it went with the driver.
        bool ended = result == kernlib::E_DLT || result == kernlib::E_NOEXS;
        return ended ? CLIENT_DRIVER_ENDED : CLIENT_SEND_FAILED;
    }
    ++c->next_handle;
    W slot = (c->first + c->in_flight) % WINDOW_MAX;
    c->sent[slot] = {handle, command, offset, length, tag};
    ++c->in_flight;
    return CLIENT_OK;
}

client_status take_reply(connection* c, device_reply* reply, pending_request* asked) {
    *asked = c->sent[c->first];
    c->first = (c->first + 1) % WINDOW_MAX;
    --c->in_flight;
    client_status status = await(c, asked->handle, reply);
    if (status == CLIENT_OK) {
        status = check_reply(c, *reply, asked->command, asked->length);
    }
    return status;
}

client_status drain(connection* c) {
    W code = c->code;  // the failure that made the caller stop is the one to report
    client_status broke = CLIENT_OK;
    while (!window_empty(c)) {
        device_reply reply;
        pending_request asked;
        client_status status = take_reply(c, &reply, &asked);
        if (connection_broken(status)) {
            c->in_flight = 0;
            broke = status;
            break;
        }
    }
    c->code = code;
    return broke;
}

}  // namespace rdclient
