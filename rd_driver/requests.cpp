// The dispatcher of device requests and the five operations. Every operation answers
// with one reply of RD_REPLY_SIZE bytes that is zero but for the fields of its command.
#include "kernlib/binary.h"
#include "kernlib/sys_debug.h"
#include "kernlib/sys_message.h"
#include "rd_driver/disk_range.h"
#include "rd_driver/rd_driver.h"

namespace rd {
namespace {

using kernlib::E_NOSPT;
using kernlib::E_OK;
using kernlib::ER;
using kernlib::UW;

// Where a write's data begins.
constexpr W DATA_START = __builtin_offsetof(device_request, body.data);

// Indexed by the command code.
constexpr W (*const operations[])(ID reply_port, device_request_body* body) = {
    open_rd, close_rd, read_rd, write_rd, control_rd,
};
static_assert(RD_OPEN == 0 && RD_CLOSE == 1 && RD_READ == 2 && RD_WRITE == 3 && RD_CONTROL == 4);
static_assert(sizeof(operations) / sizeof(operations[0]) == RD_CONTROL + 1);

char* disk_at(W offset) { return reinterpret_cast<char*>(static_cast<UW>(ramdisk)) + offset; }

void clear(device_reply& reply) { kernlib::bzero(&reply, sizeof(reply)); }

// The reply waits for room in the client's port RD_REPLY_WAIT at most, so that no client
// holds the driver for the others; one that found none in time is dropped. A client that
// has gone, or a port that never was, cannot be answered in any other way: those sends
// fail like a drop and are not noted.
void send(ID reply_port, device_reply& reply) {
    if (reply_waits_bounded) {
        ER sent = kernlib::tsnd_mbf(reply_port, RD_REPLY_SIZE, &reply, RD_REPLY_WAIT);
        if (sent == kernlib::E_TMOUT && ++replies_dropped == 1) {
            kernlib::dbg_printf(
                "rd: no room for a reply in port %d in time: dropped (later drops are not "
                "noted)\n",
                reply_port);
        }
        if (sent != kernlib::E_RSFN && sent != E_NOSPT) {
            return;
        }
        reply_waits_bounded = false;
    }
    kernlib::snd_mbf(reply_port, RD_REPLY_SIZE, &reply);
}

// Close and control: the handle and one result in both error words.
W answer_status(ID reply_port, const device_request_body* body, W error) {
    device_reply reply;
    clear(reply);
    reply.status.handle = body->handle;
    reply.status.error = error;
    reply.status.error_detail = error;
    send(reply_port, reply);
    return error;
}

}  // namespace

void doit(device_request* request, W received_size) {
    // The receive buffer is reused: whatever lies past received_size belongs to an earlier
    // request. It is cleared, so that the fields that did not arrive read as zeros and the
    // request is answered like any other (one without its reply port, to port 0).
    W arrived = received_size > 0 ? received_size : 0;
    if (arrived < RD_REQUEST_MAX) {
        kernlib::bzero(reinterpret_cast<char*>(request) + arrived, RD_REQUEST_MAX - arrived);
    }
    // A reply sent to the driver's own port could only wait there in vain, since only it
    // receives from that port; such a request is dropped.
    if (request->reply_port == recvport) {
        return;
    }
    UW command = static_cast<UW>(request->command);  // negative codes fail this too
    if (command > static_cast<UW>(RD_CONTROL)) {
        return;
    }
    device_request_body* body = &request->body;
    if (command == static_cast<UW>(RD_WRITE)) {
        // A write stores only the data bytes that came with it.
        W data_arrived = arrived > DATA_START ? arrived - DATA_START : 0;
        if (body->length > data_arrived) {
            body->length = data_arrived;
        }
    }
    operations[command](request->reply_port, body);
}

W open_rd(ID reply_port, device_request_body* body) {
    device_reply reply;
    clear(reply);
    reply.open.handle = body->handle;
    reply.open.disk_size = rd_size;
    reply.open.error = E_OK;
    reply.open.error_detail = E_OK;
    send(reply_port, reply);
    return E_OK;
}

W close_rd(ID reply_port, device_request_body* body) {
    return answer_status(reply_port, body, E_OK);
}

W read_rd(ID reply_port, device_request_body* body) {
    device_reply reply;
    W len = transfer_length(body->offset, body->length, rd_size);
    W copied = len > 0 ? len : 0;
    // Data bytes that the copy fills are not cleared first, which would nearly double
    // the cost of a full read; every other byte is.
    kernlib::bzero(&reply, __builtin_offsetof(read_reply, data));
    if (copied > 0) {
        kernlib::bcopy(disk_at(body->offset), reply.read.data, copied);
    }
    kernlib::bzero(reply.read.data + copied, RD_DATA_MAX - copied);
    reply.read.handle = body->handle;
    reply.read.error = E_OK;
    reply.read.error_detail = E_OK;
    reply.read.done_length = len;
    send(reply_port, reply);
    return E_OK;
}

W write_rd(ID reply_port, device_request_body* body) {
    W len = transfer_length(body->offset, body->length, rd_size);
    if (len > 0) {
        kernlib::bcopy(body->data, disk_at(body->offset), len);
    }
    device_reply reply;
    clear(reply);
    reply.write.handle = body->handle;
    reply.write.error = E_OK;
    reply.write.error_detail = E_OK;
    reply.write.done_length = len;
    send(reply_port, reply);
    return E_OK;
}

// Nothing is supported: the disk is not touched.
W control_rd(ID reply_port, device_request_body* body) {
    return answer_status(reply_port, body, E_NOSPT);
}

}  // namespace rd
