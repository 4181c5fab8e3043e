// A client of the load test that keeps several requests in flight: the request window of
// rdclient and the nbdkit plugin, on a task of the host kernel. It carries out its plan
// (workload.h) with as many requests outstanding as the window holds, and checks every
// reply in order against its model of the disk as it was when the request was sent (its
// own writes in flight before a read are served before it).
//
//   pipelined_client CLIENT COUNT SEED IMAGE_SEED
//
// Prints "done COUNT, window W" and ends with 0; at the first mismatch prints what
// differed and ends with 1; with 2 when the driver cannot be reached.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_kernel/client.h"
#include "ramdisk_client/ramdisk_client.h"
#include "workload.h"

namespace {

using rd::W;

}  // namespace

int main(int argc, char** argv) {
    load::ClientArguments args;
    if (!load::client_arguments(argc, argv, "pipelined_client", &args)) {
        return 2;
    }
    if (host_kernel::connect_task() <= 0) {
        return 2;
    }
    ramdisk_client::connection c;
    if (!ramdisk_client::succeeded(ramdisk_client::connect(&c, ramdisk_client::DRIVER_NAME))) {
        std::printf("no driver or no reply port\n");
        return 2;
    }

    load::Plan plan(args.client, args.seed);
    // What each request in flight is checked against, by its place in the plan.
    load::Op ops[ramdisk_client::WINDOW_MAX];
    std::string expected[ramdisk_client::WINDOW_MAX];
    long sent = 0;
    long checked = 0;
    while (checked < args.count) {
        while (sent < args.count && !ramdisk_client::window_full(&c)) {
            long slot = sent % ramdisk_client::WINDOW_MAX;
            load::Op op = plan.next();
            auto at = static_cast<std::size_t>(op.offset);
            auto length = static_cast<std::size_t>(op.length);
            std::string data;
            if (op.write) {
                data = load::bytes(length, op.data_seed);
                args.model.replace(at, length, data);
            } else {
                expected[slot] = args.model.substr(at, length);
            }
            ops[slot] = op;
            ramdisk_client::client_result status =
                ramdisk_client::send_request(&c, op.write ? rd::RD_WRITE : rd::RD_READ, op.offset,
                                             op.length, data.data(), static_cast<W>(slot));
            if (!ramdisk_client::succeeded(status)) {
                return load::mismatch(sent, op, "the send gave", status.status);
            }
            ++sent;
        }
        rd::device_reply reply;
        ramdisk_client::pending_request asked;
        ramdisk_client::client_result status = ramdisk_client::take_reply(&c, &reply, &asked);
        const load::Op& op = ops[asked.tag];
        if (!ramdisk_client::succeeded(status)) {
            return load::mismatch(checked, op, "the reply gave", status.status);
        }
        if (asked.offset != op.offset || asked.length != op.length) {
            return load::mismatch(checked, op, "a reply to the request at", asked.offset);
        }
        W done = op.write ? reply.write.done_length : reply.read.done_length;
        if (done != op.length) {
            return load::mismatch(checked, op, "done_length", done);
        }
        if (!op.write) {
            const std::string& want = expected[asked.tag];
            for (W i = 0; i < rd::RD_DATA_MAX; ++i) {
                char byte = i < op.length ? want[static_cast<std::size_t>(i)] : '\0';
                if (reply.read.data[i] != byte) {
                    return load::mismatch(checked, op, "wrong byte at offset", op.offset + i);
                }
            }
        }
        ++checked;
    }
    std::printf("done %ld, window %d\n", args.count, c.window);
    ramdisk_client::disconnect(&c);
    return 0;
}
