// Text of the RAM disk's device requests and replies for the trace: the command, handle,
// offset and length of a request, and what its reply says. Replies carry no command, so
// the requests in flight are remembered (by reply port and handle) to read the reply by
// the layout of its command.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "host_kernel/protocol.h"
#include "rd_driver/device_request.h"

namespace host_kernel {

class DeviceTrace {
  public:
    // A message of size bytes sent to the driver's port: "read, handle 3, offset 0,
    // length 1024, reply to mbf 101".
    std::string request(const char* data, W size);
    // A message of size bytes that the driver's task sent to port: "read, handle 3,
    // error 0, done 1024". Empty when it is no reply.
    std::string reply(ID port, const char* data, W size);

  private:
    // The requests not yet answered; bounded, as a client may never read its replies.
    static constexpr std::size_t REMEMBERED = 4096;
    std::map<std::pair<ID, W>, W> commands_;  // (reply port, handle) -> command
};

}  // namespace host_kernel
