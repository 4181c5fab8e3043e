/*
 * Plays the driver and the port manager inside the client's own kernel calls: no second task runs,
 * so a request is carried out during the send and its reply queued for a later receive. The
 * constructor routes six message buffer calls to create, remove, send and receive. A send to the
 * port manager is answered by answer_find; another is checked, recorded and handed to serve, and
 * both answer through post. The live ports and buffer sizes noted by create are what later sends,
 * receives and replies are checked against.
 */
#include "fake_ramdisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernlib/port_manager.h"

namespace rdtest {
namespace {

namespace fn = kernlib::fn;

using kernlib::E_TMOUT;

template <typename T>
T* at(W word) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}

}  // namespace

testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) {
        return testing::AssertionSuccess();
    }
    size_t i = 0;
    // Where one string is the start of the other, the scan stops at the shorter length, which is
    // then reported: "abc" against "abcd" gives 3.
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) {
        ++i;
    }
    return testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference at " << i;
}

std::string pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // The seed shifts the sequence by 7, so seed 1 begins at 7 and seed 4 at 28. A block 1024
        // bytes further on begins 20 later, as 1024 % 251 is 20.
        bytes[i] = static_cast<char>((i + seed * 7) % 251);
    }
    return bytes;
}

FakeRamdisk::FakeRamdisk(fakes::FakeKernel& kernel, std::string contents)
    : disk(std::move(contents)) {
    // The handlers keep this object's address, so it must stay in place for as long as the kernel
    // may call them.
    kernel.answer_with(fn::cre_mbf, [this](W* w) { return create(w); });
    kernel.answer_with(fn::del_mbf, [this](W* w) { return remove(w); });
    kernel.answer_with(fn::snd_mbf, [this](W* w) { return send(w); });
    kernel.answer_with(fn::tsnd_mbf, [this](W* w) { return send(w); });
    kernel.answer_with(fn::rcv_mbf, [this](W* w) { return receive(w, false); });
    kernel.answer_with(fn::trcv_mbf, [this](W* w) { return receive(w, true); });
}

void FakeRamdisk::post(ID port, ER result, std::string message, int timeouts) {
    std::deque<Pending>& queue = pending_[port];
    queue.push_back({result, std::move(message), timeouts});
    // A real driver would wait in snd_mbf for room, and with it a client that sends.
    size_t held = 0;
    for (const Pending& p : queue) {
        held += p.message.size();
    }
    // held includes the reply just queued. A port never created has room 0 here, so a reply with
    // bytes in it fails the check.
    EXPECT_LE(held, static_cast<size_t>(buffer_size_[port]))
        << "replies owed beyond the room of port " << port;
}

ER FakeRamdisk::create(W* words) {
    ID id = words[0];
    // An id in use and an exhausted allowance give the same error, so the client cannot tell them
    // apart.
    if (live_.count(id) != 0 || creatable == 0) {
        return kernlib::E_OBJ;
    }
    W packet[4];
    std::memcpy(packet, at<const char>(words[1]), sizeof(packet));
    if (largest_buffer >= 0 && packet[2] > largest_buffer) {
        return kernlib::E_NOMEM;
    }
    // Counted after the refusals, so that a refused buffer uses up nothing; -1 is left alone.
    if (creatable > 0) {
        --creatable;
    }
    buffer_size_[id] = packet[2];
    created_sizes_.push_back(packet[2]);
    live_.insert(id);
    return kernlib::E_OK;
}

ER FakeRamdisk::remove(W* words) {
    ID id = words[0];
    // Recorded before the check, so that a second deletion of the same id shows too.
    deleted_.push_back(id);
    return live_.erase(id) != 0 ? kernlib::E_OK : kernlib::E_NOEXS;
}

void FakeRamdisk::answer_find(W size, const char* message) {
    kernlib::port_request request;
    EXPECT_EQ(size, static_cast<W>(sizeof(request)));
    std::memcpy(&request, message, sizeof(request));
    EXPECT_EQ(request.operation, kernlib::PM_FIND);
    EXPECT_STREQ(request.name, "driver.ramdisk");
    kernlib::port_reply reply = {find_result, found_port};
    post(request.reply_port, kernlib::E_OK,
         std::string(reinterpret_cast<const char*>(&reply), sizeof(reply)));
}

ER FakeRamdisk::send(W* words) {
    ID port = words[0];
    W size = words[1];
    const char* message = at<const char>(words[2]);
    if (port == kernlib::PORT_MANAGER_PORT) {
        answer_find(size, message);
        return kernlib::E_OK;
    }
    EXPECT_EQ(port, found_port) << "a send to a port that nobody named";
    EXPECT_GE(size, 28);
    EXPECT_LE(size, rd::RD_REQUEST_MAX);
    // The index is taken before recording: a refused send is not recorded, and a repeat of it asks
    // the hook with the same index.
    size_t index = requests_.size();
    ER result = send_result ? send_result(index) : kernlib::E_OK;
    if (result != kernlib::E_OK) {
        return result;
    }
    Request request{};
    std::memcpy(&request.reply_port, message, 4);
    std::memcpy(&request.command, message + 4, 4);
    std::memcpy(&request.handle, message + 16, 4);
    std::memcpy(&request.offset, message + 20, 4);
    std::memcpy(&request.length, message + 24, 4);
    request.message_size = size;
    if (size > 28) {
        request.data.assign(message + 28, static_cast<size_t>(size - 28));
    }
    EXPECT_EQ(live_.count(request.reply_port), 1u) << "a reply port that does not exist";
    // Recorded first, since serve takes the index from the count of requests.
    requests_.push_back(request);
    serve(request);
    return kernlib::E_OK;
}

W FakeRamdisk::cut_length(W offset, W length) const {
    // Summed in 64 bits, as offset 2147483647 and length 1 would overflow a W. On a disk of 3000,
    // offset 2848 with 500 gives 152, and 4000 with 10 gives -1000.
    int64_t end = static_cast<int64_t>(offset) + length;
    return end >= size() ? size() - offset : length;
}

void FakeRamdisk::read_into(const Request& request, W length, rd::device_reply& reply) const {
    EXPECT_LE(request.length, rd::RD_DATA_MAX);
    reply.read.done_length = length;
    // A negative length copies nothing, yet reaches the client in done_length.
    for (W i = 0; i < length && i < rd::RD_DATA_MAX; ++i) {
        size_t position = static_cast<size_t>(request.offset + i);
        reply.read.data[i] = position < disk.size() ? disk[position] : '\0';
    }
}

void FakeRamdisk::write_from(const Request& request, W length) {
    EXPECT_EQ(request.data.size(), static_cast<size_t>(std::max(request.length, 0)));
    for (W i = 0; i < length && static_cast<size_t>(i) < request.data.size(); ++i) {
        size_t position = static_cast<size_t>(request.offset + i);
        if (position < disk.size()) {
            disk[position] = request.data[static_cast<size_t>(i)];
        }
    }
}

void FakeRamdisk::serve(const Request& request) {
    size_t index = requests_.size() - 1;
    rd::device_reply reply;
    // Fields that no case sets must be 0, the error among them, or the client would see a refusal.
    std::memset(&reply, 0, sizeof(reply));
    reply.open.handle = request.handle;
    W len = cut_length(request.offset, request.length);
    switch (request.command) {
        case rd::RD_OPEN:
            reply.open.disk_size = size();
            break;
        case rd::RD_CLOSE:
            break;
        case rd::RD_READ:
            read_into(request, len, reply);
            break;
        case rd::RD_WRITE:
            write_from(request, len);
            reply.write.done_length = len;
            break;
        default:
            ADD_FAILURE() << "command " << request.command;
            return;
    }
    W size = rd::RD_REPLY_SIZE;
    // The disk has changed by now, so a write whose reply is withheld has still been stored.
    if (edit_reply && !edit_reply(index, request, reply, size)) {
        return;
    }
    post(request.reply_port, receive_result ? receive_result(index) : kernlib::E_OK,
         std::string(reinterpret_cast<const char*>(&reply), static_cast<size_t>(size)),
         late ? late(index) : 0);
}

ER FakeRamdisk::receive(W* words, bool timed) {
    ID port = words[2];
    EXPECT_EQ(live_.count(port), 1u) << "a receive on a port that does not exist";
    std::deque<Pending>& queue = pending_[port];
    if (timed) {
        EXPECT_GT(words[3], 0) << "a timed receive that does not wait";
        // With 2 timeouts owed, two timed receives fail and the third takes the reply.
        if (queue.empty() || queue.front().timeouts-- > 0) {
            return E_TMOUT;
        }
    }
    if (queue.empty()) {
        throw fakes::TaskStopped{};  // nobody would ever answer
    }
    Pending next = queue.front();
    queue.pop_front();
    // The failed reply is already off the queue, and the client's buffer stays as it was.
    if (next.result != kernlib::E_OK) {
        return next.result;
    }
    std::memcpy(at<char>(words[0]), next.message.data(), next.message.size());
    *at<W>(words[1]) = static_cast<W>(next.message.size());
    return kernlib::E_OK;
}

std::vector<std::pair<W, W>> FakeRamdisk::requested(W command) const {
    std::vector<std::pair<W, W>> found;
    for (const Request& r : requests_) {
        if (r.command == command) {
            found.emplace_back(r.offset, r.length);
        }
    }
    return found;
}

}  // namespace rdtest
