#include "ramdisk_client.h"

#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_message.h"

namespace rdclient {
namespace {

using rd::device_reply;
using rd::device_request;
using rd::RD_DATA_MAX;
using rd::RD_REPLY_SIZE;

// The request up to its data: what every request but a write sends.
constexpr W REQUEST_HEADER_SIZE = __builtin_offsetof(device_request, body.data);

// Fills the words before the data. Only the bytes that are sent are written.
void fill_request(device_request* request, W command, W offset, W length) {
    request->command = command;
    request->unused[0] = 0;
    request->unused[1] = 0;
    request->body.offset = offset;
    request->body.length = length;
}

// uITRON's code for a wait that timed out, which trcv_mbf and tsnd_mbf give.
constexpr ER E_TMOUT = -85;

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
// was taken by another driver than the request (exchange() sees that).
bool driver_gone(connection* c) {
    ID port = 0;
    W found = kernlib::find_port(c->name, &port);
    if (found == kernlib::PM_EXCHANGE_FAILED) {
        return false;  // nothing learnt; looked at again after the next wait
    }
    if (found != 0 || port != c->driver_port) {
        return true;
    }
    device_request probe;
    fill_request(&probe, rd::RD_READ, 0, 0);
    probe.reply_port = c->reply_port;
    probe.body.handle = c->next_handle;
    // Bounded like the wait, so that a driver that takes nothing does not hold the client.
    ER sent = kernlib::tsnd_mbf(c->driver_port, REQUEST_HEADER_SIZE, &probe, REPLY_WAIT);
    if (sent == kernlib::E_OK) {
        ++c->next_handle;
        return false;
    }
    return sent != E_TMOUT;  // the port is gone
}

// Sends the first size bytes of request and waits for the whole reply to it.
client_status exchange(connection* c, device_request* request, W size, device_reply* reply) {
    W handle = c->next_handle++;
    // Probes of the last exchange have the handles between its request's and this one.
    W last_answered = c->answered_handle;
    request->reply_port = c->reply_port;
    request->body.handle = handle;
    ER result = kernlib::snd_mbf(c->driver_port, size, request);
    if (result != kernlib::E_OK) {
        c->code = result;
        // The port was found by the driver's name: deleted while the request waited, or
        // before it was sent, it went with the driver.
        bool ended = result == kernlib::E_DLT || result == kernlib::E_NOEXS;
        return ended ? CLIENT_DRIVER_ENDED : CLIENT_SEND_FAILED;
    }
    for (;;) {
        W received = 0;
        result = wait_for_reply(c, reply, &received);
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
        // Every reply has the same size; the handle ties it to this request.
        W answered = reply->open.handle;
        if (received == RD_REPLY_SIZE && answered == handle) {
            c->answered_handle = handle;
            return CLIENT_OK;
        }
        if (received == RD_REPLY_SIZE && answered > last_answered && answered < handle) {
            continue;  // a probe of the last exchange, answered after its request
        }
        if (received == RD_REPLY_SIZE && answered > handle && answered < c->next_handle) {
            c->code = 0;
            return CLIENT_REPLY_LOST;  // a probe of this exchange, answered before its request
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

}  // namespace

client_status connect(connection* c, const char* name) {
    c->name = name;
    c->driver_port = 0;
    c->reply_port = 0;
    c->next_handle = 1;
    c->answered_handle = 0;
    c->timed_waits = true;
    c->code = 0;
    ID driver = 0;
    W found = kernlib::find_port(name, &driver);
    if (found != 0 || driver <= 0) {
        c->code = found;
        return CLIENT_NOT_FOUND;
    }
    // Room for one whole reply: the driver may send before this task waits in rcv_mbf,
    // and a port that holds nothing would keep the driver waiting instead.
    ID port = kernlib::get_port(RD_REPLY_SIZE, RD_REPLY_SIZE);
    if (port == 0) {
        return CLIENT_NO_REPLY_PORT;
    }
    c->driver_port = driver;
    c->reply_port = port;
    return CLIENT_OK;
}

void disconnect(connection* c) {
    if (c->reply_port != 0) {
        kernlib::del_mbf(c->reply_port);
        c->reply_port = 0;
    }
}

client_status open_disk(connection* c, W* disk_size) {
    device_request request;
    device_reply reply;
    fill_request(&request, rd::RD_OPEN, 0, 0);
    client_status status = exchange(c, &request, REQUEST_HEADER_SIZE, &reply);
    if (status == CLIENT_OK) {
        status = check_status(c, reply.open.error, reply.open.error_detail);
    }
    if (status == CLIENT_OK && reply.open.disk_size < 0) {
        c->code = reply.open.disk_size;
        status = CLIENT_BAD_REPLY;
    }
    if (status == CLIENT_OK) {
        *disk_size = reply.open.disk_size;
    }
    return status;
}

client_status close_disk(connection* c) {
    device_request request;
    device_reply reply;
    fill_request(&request, rd::RD_CLOSE, 0, 0);
    client_status status = exchange(c, &request, REQUEST_HEADER_SIZE, &reply);
    if (status == CLIENT_OK) {
        status = check_status(c, reply.status.error, reply.status.error_detail);
    }
    return status;
}

client_status read_block(connection* c, W offset, W length, char* data, W* done_length) {
    device_request request;
    device_reply reply;
    fill_request(&request, rd::RD_READ, offset, length);
    client_status status = exchange(c, &request, REQUEST_HEADER_SIZE, &reply);
    if (status == CLIENT_OK) {
        status = check_status(c, reply.read.error, reply.read.error_detail);
    }
    if (status == CLIENT_OK) {
        status = check_done(c, reply.read.done_length, length);
    }
    if (status != CLIENT_OK) {
        return status;
    }
    *done_length = reply.read.done_length;
    for (W i = 0; i < reply.read.done_length && i < RD_DATA_MAX; ++i) {
        data[i] = reply.read.data[i];
    }
    return CLIENT_OK;
}

client_status write_block(connection* c, W offset, const char* data, W length, W* done_length) {
    device_request request;
    device_reply reply;
    fill_request(&request, rd::RD_WRITE, offset, length);
    W carried = length < 0 ? 0 : (length < RD_DATA_MAX ? length : RD_DATA_MAX);
    for (W i = 0; i < carried; ++i) {
        request.body.data[i] = data[i];
    }
    client_status status = exchange(c, &request, REQUEST_HEADER_SIZE + carried, &reply);
    if (status == CLIENT_OK) {
        status = check_status(c, reply.write.error, reply.write.error_detail);
    }
    if (status == CLIENT_OK) {
        status = check_done(c, reply.write.done_length, length);
    }
    if (status == CLIENT_OK) {
        *done_length = reply.write.done_length;
    }
    return status;
}

}  // namespace rdclient
