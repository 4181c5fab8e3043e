// rdpeek [OFFSET]: the RAM disk's size, and the first 16 bytes at OFFSET (default 0) in
// hexadecimal, asked of the driver through its device protocol.
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_message.h"
#include "libc/lowlib.h"
#include "libc/stdlib.h"
#include "rd_driver/device_request.h"

namespace {

using kernlib::ID;
using kernlib::W;

constexpr W SHOWN = 16;

// One request and its reply, on a reply port of our own.
bool exchange(ID driver, ID reply_port, rd::device_request& request, rd::device_reply& reply) {
    // Filled in here on each call because main clears the whole request between commands.
    request.reply_port = reply_port;
    W size = 0;
    // The && chain stops at the first failure, so no reply is awaited for a request that was not
    // sent. A reply of another length also counts as failure.
    return kernlib::snd_mbf(driver, sizeof request, &request) == kernlib::E_OK &&
           kernlib::rcv_mbf(&reply, &size, reply_port) == kernlib::E_OK &&
           size == rd::RD_REPLY_SIZE;
}

void print_hex_byte(unsigned char byte) {
    const char digits[] = "0123456789abcdef";
    // For 0xa7 the high half is 10 and the low half 7, giving " a7". The parameter is unsigned so
    // that neither index can be negative.
    char text[4] = {' ', digits[byte >> 4], digits[byte & 15], '\0'};
    libc::printf("%s", text);
}

}  // namespace

namespace libc {

int main(int argc, char** argv, char**) {
    W offset = argc > 1 ? atoi(argv[1]) : 0;
    ID driver = 0;
    W found = kernlib::find_port(rd::RD_PORT_NAME, &driver);
    // Told apart from other failures, where the lookup itself went wrong and nothing is known
    // about the driver.
    if (found == kernlib::PM_NOT_FOUND) {
        printf("rdpeek: no driver is registered as %s\n", rd::RD_PORT_NAME);
        _exit(-1);
    }
    if (found != kernlib::PM_OK) {
        printf("rdpeek: the port manager could not be asked (result %d)\n", found);
        _exit(-1);
    }
    ID reply_port = kernlib::get_port(0, rd::RD_REPLY_SIZE);
    if (reply_port == 0) {
        printf("rdpeek: no port for the replies\n");
        _exit(-1);
    }
    rd::device_request request = {};
    rd::device_reply reply = {};
    request.command = rd::RD_OPEN;
    bool ok = exchange(driver, reply_port, request, reply);
    if (ok) {
        printf("disk size %d\n", reply.open.disk_size);
        // Clears what the open request held, so the fields not set below go out as zero.
        request = {};
        request.command = rd::RD_READ;
        request.body.offset = offset;
        request.body.length = SHOWN;
        ok = exchange(driver, reply_port, request, reply);
    }
    if (ok) {
        printf("at %d:", offset);
        // Goes by the length the driver reports, not SHOWN: 4 bytes from the end of the disk it is
        // 4. Zero or a negative length prints no bytes.
        for (W i = 0; i < reply.read.done_length; ++i) {
            print_hex_byte(static_cast<unsigned char>(reply.read.data[i]));
        }
        printf("\n");
        request = {};
        request.command = rd::RD_CLOSE;
        exchange(driver, reply_port, request, reply);
    }
    // Reached whether or not the exchanges succeeded, and before the _exit below, so the port is
    // deleted either way.
    kernlib::del_mbf(reply_port);
    if (!ok) {
        printf("rdpeek: the driver did not answer\n");
        _exit(-1);
    }
    return 0;
}

}  // namespace libc
