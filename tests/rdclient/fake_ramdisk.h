// A RAM disk driver and port manager behind the fake kernel: answers find_port for
// "driver.ramdisk", serves the device requests sent to the driver's port from a disk
// kept in a string, and keeps track of the message buffers that the client makes and
// deletes. Hooks let a test change a reply or fail a call.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.h"
#include "rd_driver/device_request.h"

namespace rdtest {

using kernlib::ER;
using kernlib::ID;
using kernlib::W;

constexpr ID DRIVER_PORT = 40;

// A device request as the driver received it.
struct Request {
    ID reply_port;
    W command;
    W handle;
    W offset;
    W length;
    W message_size;
    std::string data;  // write: the bytes after the header that were sent
};

class FakeRamdisk {
  public:
    // The disk holds `contents`; its size is contents' size unless a size is claimed,
    // in which case bytes past the contents read as 0 and writes there are dropped.
    FakeRamdisk(fakes::FakeKernel& kernel, std::string contents);

    std::string disk;
    W claimed_size = -1;

    // The port manager's answer to find_port.
    W find_result = 0;
    ID found_port = DRIVER_PORT;
    // How many more message buffers may be made; -1 for no limit.
    int creatable = -1;
    // Buffers of more bytes are refused, as by a kernel short of room; -1 for no limit.
    W largest_buffer = -1;

    // Called for each device request with its index and the reply built for it; may
    // change the reply and its size, or return false to send none.
    std::function<bool(size_t index, const Request&, rd::device_reply& reply, W& size)> edit_reply;
    // The result of snd_mbf to the driver for request `index`, E_OK to serve it.
    std::function<ER(size_t index)> send_result;
    // The result of rcv_mbf on the client's port for request `index`; E_OK delivers.
    std::function<ER(size_t index)> receive_result;
    // How many timed receives (trcv_mbf) time out before the reply to request `index`
    // comes, as if the driver were slow. A timed receive with nothing to come times out.
    std::function<int(size_t index)> late;

    const std::vector<Request>& requests() const { return requests_; }
    // The offset and length of each request of this command, in order.
    std::vector<std::pair<W, W>> requested(W command) const;
    const std::set<ID>& live_ports() const { return live_; }
    std::vector<ID> deleted_ports() const { return deleted_; }
    // The buffer size of every message buffer made, in order.
    const std::vector<W>& created_sizes() const { return created_sizes_; }
    W size() const { return claimed_size >= 0 ? claimed_size : static_cast<W>(disk.size()); }

  private:
    ER create(W* words);
    ER remove(W* words);
    ER send(W* words);
    // The port manager's answer to the client's find of the driver's name.
    void answer_find(W size, const char* message);
    ER receive(W* words, bool timed);
    void serve(const Request& request);
    void read_into(const Request& request, W length, rd::device_reply& reply) const;
    void write_from(const Request& request, W length);
    // The driver's cut: a request reaching the end or past it keeps only what lies
    // before the end, negative when it starts beyond it.
    W cut_length(W offset, W length) const;

    struct Pending {
        ER result;
        std::string message;
        int timeouts;  // timed receives that time out before this one comes
    };
    void post(ID port, ER result, std::string message, int timeouts = 0);

    std::set<ID> live_;
    std::map<ID, W> buffer_size_;
    std::vector<W> created_sizes_;
    std::vector<ID> deleted_;
    std::vector<Request> requests_;
    std::map<ID, std::deque<Pending>> pending_;  // replies waiting, by port
};

// Equal byte strings; otherwise the sizes and the first difference, not whole blocks of
// binary.
testing::AssertionResult same_bytes(const std::string& got, const std::string& expected);

// Bytes repeating every 251 (a prime), so that no two blocks of 1024 look alike.
std::string pattern(size_t length, unsigned seed = 0);

}  // namespace rdtest
