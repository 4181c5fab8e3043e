// Replies that a client's port cannot take yet: kept by the driver, in order per port, and
// delivered as soon as the port takes them, so that no client holds the driver.
#pragma once

#include "kernlib/types.h"
#include "rd_driver/device_request.h"

namespace rd {

// What is kept for one port, and for all of them together. A client that receives has
// room for its replies in its port, or waits in a receive, and is never near either:
// rdclient keeps 16 requests in flight.
constexpr W RD_KEPT_PER_PORT = 32;
constexpr W RD_KEPT_MAX = 512;

// The bounded receive while replies are kept (trcv_mbf's time, milliseconds on the host
// kernel): the first wait after a change is short, for a client that was about to
// receive; each wait that delivers nothing doubles it, up to the last.
constexpr W RD_RETRY_FIRST = 1;
constexpr W RD_RETRY_LAST = 64;
// While requests keep coming, one port's kept replies are tried again after this many
// requests, the ports in turn.
constexpr W RD_RETRY_EVERY = 64;

// Replies given up: past a limit above, or refused by the port (it has gone, or never
// was). The first of each kind is noted on the console.
extern W replies_dropped;
// False once the kernel has refused psnd_mbf or trcv_mbf: replies then go with snd_mbf and
// wait as long as it takes.
extern bool keeping_replies;

// Forgets every kept reply and count; start-up calls it.
void init_replies();

// Sends the reply, or keeps a copy when the port cannot take it now or holds earlier ones.
void send_reply(ID port, device_reply& reply);

// The kernel's answer to a call it does not have (psnd_mbf or trcv_mbf on a kernel
// without them): replies then go with snd_mbf.
bool kernel_lacks_call(kernlib::ER result);

// How many replies are kept now.
W replies_kept();

// The time of the next bounded receive.
W retry_wait();

// After a bounded receive ran out: tries every port's kept replies again.
void retry_all_ports();

// After a request was served while replies are kept: now and then tries one port's.
void retry_now_and_then();

// The kernel refused a timed receive: the kept replies go with snd_mbf, in order, and all
// later ones too.
void stop_keeping();

}  // namespace rd
