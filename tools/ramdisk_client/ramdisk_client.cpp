/*
 * Runs requests to the driver one at a time: open, close, read and write each send one request and
 * wait for its reply before they return. They share exchange(), which pairs send_request() with
 * take_reply(). The caller's output variables are set only after the whole exchange succeeded.
 */
#include "ramdisk_client/ramdisk_client.h"

namespace ramdisk_client {
namespace {

using rd::device_reply;

// One request and its reply.
client_result exchange(connection* c, W command, W offset, W length, const char* data,
                       device_reply* reply) {
    // take_reply() answers for the oldest request in flight, so the window must be empty here, or
    // an earlier request's reply would come back.
    client_result status = send_request(c, command, offset, length, data);
    if (!succeeded(status)) {
        return status;
    }
    pending_request asked;
    return take_reply(c, reply, &asked);
}

}  // namespace

// The driver's count held to 0..RD_DATA_MAX, so a loop over it stays inside the reply's data: -5
// gives 0.
W bytes_read(const device_reply& reply) {
    W done = reply.read.done_length;
    return done < 0 ? 0 : (done < rd::RD_DATA_MAX ? done : rd::RD_DATA_MAX);
}

client_result open_disk(connection* c, W* disk_size) {
    device_reply reply;
    client_result status = exchange(c, rd::RD_OPEN, 0, 0, nullptr, &reply);
    if (succeeded(status)) {
        *disk_size = reply.open.disk_size;
    }
    return status;
}

client_result close_disk(connection* c) {
    device_reply reply;
    return exchange(c, rd::RD_CLOSE, 0, 0, nullptr, &reply);
}

client_result read_block(connection* c, W offset, W length, char* data, W* done_length) {
    device_reply reply;
    client_result status = exchange(c, rd::RD_READ, offset, length, nullptr, &reply);
    if (!succeeded(status)) {
        return status;
    }
    *done_length = reply.read.done_length;
    for (W i = 0; i < bytes_read(reply); ++i) {
        data[i] = reply.read.data[i];
    }
    return status;
}

client_result write_block(connection* c, W offset, const char* data, W length, W* done_length) {
    device_reply reply;
    client_result status = exchange(c, rd::RD_WRITE, offset, length, data, &reply);
    if (succeeded(status)) {
        *done_length = reply.write.done_length;
    }
    return status;
}

}  // namespace ramdisk_client
