// The dispatcher of device requests and the five operations. Every operation answers
// with one reply of RD_REPLY_SIZE bytes that is zero but for the fields of its command.
#include "kernlib/binary.h"
#include "rd_driver/disk_range.h"
#include "rd_driver/kept_replies.h"
#include "rd_driver/rd_driver.h"

namespace rd {
namespace {

using kernlib::E_NOSPT;
using kernlib::E_OK;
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

// Close and control: the handle and one result in both error words.
W answer_status(ID reply_port, const device_request_body* body, W error) {
    device_reply reply;
    clear(reply);
    reply.status.handle = body->handle;
    reply.status.error = error;
    reply.status.error_detail = error;
    send_reply(reply_port, reply);
    return error;
}

}  // namespace

void doit(device_request* request, W received_size) {
    // The receive buffer is reused: whatever lies past received_size belongs to an earlier
    // request. The fields past it are cleared, so that those that did not arrive read as
    // zeros and the request is answered like any other (one without its reply port, to
    // port 0). Data bytes that did not arrive are never read (a write stores only those that
    // came), so they are left: clearing them would cost every short request a kilobyte of
    // stores.
    W arrived = received_size > 0 ? received_size : 0;
    if (arrived < DATA_START) {
        kernlib::bzero(reinterpret_cast<char*>(request) + arrived, DATA_START - arrived);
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
    send_reply(reply_port, reply);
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
    send_reply(reply_port, reply);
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
    send_reply(reply_port, reply);
    return E_OK;
}

// Nothing is supported: the disk is not touched.
W control_rd(ID reply_port, device_request_body* body) {
    return answer_status(reply_port, body, E_NOSPT);
}

}  // namespace rd
