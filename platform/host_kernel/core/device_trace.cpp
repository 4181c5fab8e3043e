/*
 * Puts the RAM disk driver's traffic into words for the trace. request reads a message's fields
 * and files its command under reply port and handle; reply looks that entry up, removes it and
 * reads the message by that command's layout. A request must therefore pass through here before
 * its reply, or the reply yields no text.
 */
#include "device_trace.h"

#include <cstring>

#include "rd_driver/device_request.h"

namespace host_kernel {
namespace {

// The word at offset, or 0 past the message's end.
W word_at(const char* data, W size, W offset) {
    // Starting at 0 covers the short message: with size 10, offset 8 would need 12 bytes and
    // nothing is copied. memcpy also spares data from having to be aligned for a W.
    W value = 0;
    if (offset + 4 <= size) {
        std::memcpy(&value, data + offset, sizeof value);
    }
    return value;
}

std::string command_name(W command) {
    switch (command) {
        case rd::RD_OPEN:
            return "open";
        case rd::RD_CLOSE:
            return "close";
        case rd::RD_READ:
            return "read";
        case rd::RD_WRITE:
            return "write";
        case rd::RD_CONTROL:
            return "control";
        default:
            return "command " + std::to_string(command);
    }
}

// The detail shows up when it is not 0: error -5 with detail 3 gives ", error -5/3", with detail 0
// ", error -5".
std::string error_words(W error, W detail) {
    std::string text = ", error " + std::to_string(error);
    if (detail != 0) {
        text += "/" + std::to_string(detail);
    }
    return text;
}

constexpr W REQUEST_HEADER = __builtin_offsetof(rd::device_request, body.data);

}  // namespace

std::string DeviceTrace::request(const char* data, W size) {
    if (size < REQUEST_HEADER) {
        return "malformed, " + std::to_string(size) + " bytes";
    }
    W reply_port = word_at(data, size, __builtin_offsetof(rd::device_request, reply_port));
    W command = word_at(data, size, __builtin_offsetof(rd::device_request, command));
    W handle = word_at(data, size, __builtin_offsetof(rd::device_request, body.handle));
    W offset = word_at(data, size, __builtin_offsetof(rd::device_request, body.offset));
    W length = word_at(data, size, __builtin_offsetof(rd::device_request, body.length));
    // At the limit the whole map is dropped, not its oldest entry; replies to the forgotten
    // requests then give empty text.
    if (commands_.size() >= REMEMBERED) {
        commands_.clear();
    }
    commands_[{reply_port, handle}] = command;
    std::string text = command_name(command) + ", handle " + std::to_string(handle);
    if (command == rd::RD_READ || command == rd::RD_WRITE) {
        text += ", offset " + std::to_string(offset) + ", length " + std::to_string(length);
    }
    // This counts the bytes that came after the header, whatever the length field claims.
    if (command == rd::RD_WRITE) {
        text += ", " + std::to_string(size - REQUEST_HEADER) + " bytes of data";
    }
    return text + ", reply to mbf " + std::to_string(reply_port);
}

std::string DeviceTrace::reply(ID port, const char* data, W size) {
    // The driver's task may send other messages too, so the size is the first filter and the
    // lookup below the second.
    if (size != rd::RD_REPLY_SIZE) {
        return "";
    }
    // The handle stands at the same place in every reply.
    W handle = word_at(data, size, __builtin_offsetof(rd::open_reply, handle));
    auto found = commands_.find({port, handle});
    if (found == commands_.end()) {
        return "";
    }
    // The command is copied out before the erase, which invalidates found; erasing lets one
    // request explain one reply.
    W command = found->second;
    commands_.erase(found);
    std::string text = command_name(command) + ", handle " + std::to_string(handle);
    switch (command) {
        case rd::RD_OPEN:
            text +=
                ", disk size " +
                std::to_string(word_at(data, size, __builtin_offsetof(rd::open_reply, disk_size)));
            text +=
                error_words(word_at(data, size, __builtin_offsetof(rd::open_reply, error)),
                            word_at(data, size, __builtin_offsetof(rd::open_reply, error_detail)));
            break;
        case rd::RD_READ:
            text +=
                error_words(word_at(data, size, __builtin_offsetof(rd::read_reply, error)),
                            word_at(data, size, __builtin_offsetof(rd::read_reply, error_detail)));
            text += ", done " + std::to_string(word_at(
                                    data, size, __builtin_offsetof(rd::read_reply, done_length)));
            break;
        case rd::RD_WRITE:
            text +=
                error_words(word_at(data, size, __builtin_offsetof(rd::write_reply, error)),
                            word_at(data, size, __builtin_offsetof(rd::write_reply, error_detail)));
            text += ", done " + std::to_string(word_at(
                                    data, size, __builtin_offsetof(rd::write_reply, done_length)));
            break;
        // Close, control and unknown commands are read as a status_reply, which supplies just an
        // error and its detail here.
        default:
            text += error_words(
                word_at(data, size, __builtin_offsetof(rd::status_reply, error)),
                word_at(data, size, __builtin_offsetof(rd::status_reply, error_detail)));
            break;
    }
    return text;
}

}  // namespace host_kernel
