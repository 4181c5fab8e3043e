// A client of the load test: a task of the host kernel that finds the driver, makes a
// reply port and carries out its plan of reads and writes one request at a time,
// checking every reply, and every byte read, against its model of the disk.
//
//   load_client CLIENT COUNT SEED IMAGE_SEED
//
// Prints "done COUNT" and ends with 0; at the first mismatch prints what differed and
// ends with 1; with 2 when the driver cannot be reached.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_kernel/client.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_message.h"
#include "workload.h"

namespace {

using kernlib::ID;
using rd::W;

constexpr W HEADER_SIZE = __builtin_offsetof(rd::device_request, body.data);

// The first byte at which two blocks differ, or -1.
long first_difference(const char* a, const char* b, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    load::ClientArguments args;
    if (!load::client_arguments(argc, argv, "load_client", &args)) {
        return 2;
    }
    if (host_kernel::connect_task() <= 0) {
        return 2;
    }
    ID driver = 0;
    if (kernlib::find_port(rd::RD_PORT_NAME, &driver) != 0 || driver <= 0) {
        std::printf("no driver\n");
        return 2;
    }
    ID reply_port = kernlib::get_port(rd::RD_REPLY_SIZE, rd::RD_REPLY_SIZE);
    if (reply_port == 0) {
        std::printf("no reply port\n");
        return 2;
    }

    load::Plan plan(args.client, args.seed);
    rd::device_request request = {};
    rd::device_reply reply;
    request.reply_port = reply_port;
    for (long done = 0; done < args.count; ++done) {
        load::Op op = plan.next();
        auto at = static_cast<std::size_t>(op.offset);
        auto length = static_cast<std::size_t>(op.length);
        W handle = static_cast<W>(done + 1);
        request.command = op.write ? rd::RD_WRITE : rd::RD_READ;
        request.body.handle = handle;
        request.body.offset = op.offset;
        request.body.length = op.length;
        W size = HEADER_SIZE;
        if (op.write) {
            std::string data = load::bytes(length, op.data_seed);
            std::memcpy(request.body.data, data.data(), length);
            args.model.replace(at, length, data);
            size += op.length;
        }
        W result = kernlib::snd_mbf(driver, size, &request);
        if (result != 0) {
            return load::mismatch(done, op, "snd_mbf gave", result);
        }
        W received = 0;
        result = kernlib::rcv_mbf(&reply, &received, reply_port);
        if (result != 0) {
            return load::mismatch(done, op, "rcv_mbf gave", result);
        }
        if (received != rd::RD_REPLY_SIZE) {
            return load::mismatch(done, op, "a reply of size", received);
        }
        if (reply.read.handle != handle) {
            return load::mismatch(done, op, "the reply of handle", reply.read.handle);
        }
        if (reply.read.error != 0 || reply.read.error_detail != 0) {
            return load::mismatch(
                done, op, "error",
                reply.read.error != 0 ? reply.read.error : reply.read.error_detail);
        }
        W done_length = op.write ? reply.write.done_length : reply.read.done_length;
        if (done_length != op.length) {
            return load::mismatch(done, op, "done_length", done_length);
        }
        if (!op.write) {
            long differs = first_difference(reply.read.data, args.model.data() + at, length);
            if (differs >= 0) {
                return load::mismatch(done, op, "wrong byte at offset", op.offset + differs);
            }
            for (W i = op.length; i < rd::RD_DATA_MAX; ++i) {
                if (reply.read.data[i] != 0) {
                    return load::mismatch(done, op, "a byte past the data at", i);
                }
            }
        }
    }
    kernlib::del_mbf(reply_port);
    std::printf("done %ld\n", args.count);
    return 0;
}
