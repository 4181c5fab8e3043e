// The RAM disk as a person runs it: rd_driver on a private host kernel, reached by
// rdclient, and by a raw client task that builds device requests byte by byte.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rd_driver/device_request.h"
#include "support/process.h"
#include "support/task_process.h"
#include "support/temp_dir.h"

namespace e2e {

using rd::ID;
using rd::W;

// rd_driver started with these arguments, once it has announced itself.
class Driver {
  public:
    Driver(const support::KernelDir& kernel, const std::vector<std::string>& args);

    // The port of its second console line.
    ID announced_port() const { return port_; }
    // Its debug console (stderr) so far.
    const std::string& console() { return process_.err(); }
    support::Process& process() { return process_; }

  private:
    support::Process process_;
    ID port_ = 0;
};

// rdclient run to its end against the kernel.
support::Result rdclient(const support::KernelDir& kernel, const std::vector<std::string>& args,
                         const std::string& input = "");

// A request of `size` bytes (28 and the data of a write, unless a test cuts it short).
struct Request {
    Request(W command_, W handle_, W offset_ = 0, W length_ = 0, std::string data_ = "",
            W size_ = -1)
        : command(command_),
          handle(handle_),
          offset(offset_),
          length(length_),
          data(std::move(data_)),
          size(size_) {}

    W command;
    W handle;
    W offset;
    W length;
    std::string data;
    W size;  // -1: 28 + data.size()
};

struct Reply {
    W result;  // of the receive
    W size;    // of the message
    rd::device_reply reply;
};

// A task of the kernel with a reply port of room for one reply, that sends requests to
// the driver's port and receives the replies. Commands can be queued ahead of their
// answers, so that several of these clients have requests in flight at once.
class RawClient {
  public:
    explicit RawClient(const support::KernelDir& kernel);

    // find_port of the driver's name: the port, or a negative port manager result.
    ID find_driver();
    ID reply_port() const { return reply_port_; }
    // The task's process, for tests that stop or kill it.
    support::TaskProcess& task() { return *task_; }

    // snd_mbf of the request to the driver's port: its result.
    W send(ID driver, const Request& request);
    // rcv_mbf on the reply port; a time-out of 0 or more polls or waits that long.
    Reply receive(int timeout_ms = -1);

    // The same two, queued: the answers come in order from the two below.
    void queue_send(ID driver, const Request& request);
    void queue_receive();
    W send_result();
    Reply received();

  private:
    std::unique_ptr<support::TaskProcess> task_;
    ID reply_port_ = 0;
};

// Bytes that tell one test's data from another's.
std::string pattern(std::size_t size, unsigned seed);

}  // namespace e2e
