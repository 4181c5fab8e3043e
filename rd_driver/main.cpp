// Driver start-up and service loop: size argument, receive port, registration, disk
// memory, then one request after another for ever.
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_debug.h"
#include "kernlib/sys_message.h"
#include "kernlib/sys_task.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"
#include "libc/start.h"
#include "libc/stdlib.h"
#include "rd_driver/kept_replies.h"
#include "rd_driver/rd_driver.h"

namespace rd {
namespace {

using kernlib::ER;
using kernlib::UW;

constexpr W KB = 1024;

// The port takes messages as large as a reply; the loop's buffer holds the largest.
constexpr W RECEIVE_MAX = RD_REPLY_SIZE;

union receive_buffer {
    device_request request;
    char bytes[RECEIVE_MAX];
};
static_assert(sizeof(receive_buffer) == RECEIVE_MAX);

// The disk runs from the start of the data area up to, not into, the page of the
// layer's error word.
constexpr UW DATA_AREA_END = libc::ERROR_WORD_ADDRESS & ~0xFFFu;
constexpr W RD_MAX_SIZE = static_cast<W>(DATA_AREA_END - libc::DATA_AREA_START);

// A byte count that does not fit a word; init_rd refuses it like any size it cannot have.
constexpr W RD_SIZE_TOO_LARGE = -1;

W kilobytes_to_bytes(W kb) { return kb <= 0x7FFFFFFF / KB ? kb * KB : RD_SIZE_TOO_LARGE; }

// The next request, and the kernel's result. While replies are kept the receive is
// bounded, and each time it runs out they are tried again; otherwise it waits as long as
// it takes, as get_req does.
ER next_request(receive_buffer& buffer, W* msg_size) {
    for (;;) {
        if (replies_kept() == 0) {
            kernlib::get_req(recvport, buffer.bytes, msg_size);
            return kernlib::sys_errno;
        }
        ER result = kernlib::trcv_mbf(buffer.bytes, msg_size, recvport, retry_wait());
        if (result == kernlib::E_TMOUT) {
            retry_all_ports();
        } else if (kernel_lacks_call(result)) {
            stop_keeping();
        } else {
            return result;
        }
    }
}

}  // namespace

void init_rd_driver(W size) {
    init_replies();
    recvport = kernlib::get_port(0, RECEIVE_MAX);
    if (recvport <= 0) {
        kernlib::dbg_printf("RD: cannot make receive porrt.\n");
        kernlib::slp_tsk();
    }
    // Requests are served whether or not the name was registered.
    kernlib::regist_port(RD_PORT_NAME, recvport);
    init_rd(size);
}

// A size that the data area cannot hold is refused as brk would refuse it, but brk is
// not asked: the end address would wrap or cover the error word's page.
void init_rd(W size) {
    if (size < 0 || size > RD_MAX_SIZE ||
        libc::brk(reinterpret_cast<void*>(libc::DATA_AREA_START + static_cast<UW>(size))) < 0) {
        kernlib::dbg_printf("RD: cannot allocate memory.\n");
        libc::_exit(-1);
    }
    ramdisk = static_cast<W>(libc::DATA_AREA_START);
    rd_size = size;
}

void main_loop() {
    receive_buffer buffer;
    W msg_size = 0;
    for (;;) {
        ER result = next_request(buffer, &msg_size);
        if (result != kernlib::E_OK) {
            kernlib::dbg_printf("rd: get_req() Unknown error(error = %d)\n", result);
            kernlib::dbg_printf("RAM DISK driver is halt.\n");
            kernlib::slp_tsk();
            continue;
        }
        // The dispatcher clears what lies past the length that actually arrived.
        doit(&buffer.request, msg_size);
        if (replies_kept() > 0) {
            retry_now_and_then();
        }
    }
}

}  // namespace rd

extern "C" void start(int argc, char** argv) {
    rd::W size = rd::RD_DEFAULT_SIZE;
    if (argc >= 2) {
        rd::W v = libc::atoi(argv[1]);
        if (v >= 0) {
            size = rd::kilobytes_to_bytes(v);
        }
    }
    rd::init_rd_driver(size);
    kernlib::dbg_printf("ram disk driver start (size = %d KB)\n", size / rd::KB);
    kernlib::dbg_printf("  receive port is %d\n", rd::recvport);
    rd::main_loop();
}
