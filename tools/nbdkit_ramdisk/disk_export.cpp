#include "disk_export.h"

#include <algorithm>
#include <cstring>

#include "tools/ramdisk_client/ramdisk_client.h"

namespace nbd_ramdisk {
namespace {

using rdclient::client_status;
using rdclient::W;

// The largest offset or length that a device request can carry.
constexpr std::uint64_t REQUEST_LIMIT = 0x7FFFFFFF;

const char ZEROS[rd::RD_DATA_MAX] = {};

std::string driver() { return rdclient::DRIVER_NAME; }

}  // namespace

std::string DiskExport::failed(client_status status) {
    std::string code = std::to_string(c_.code);
    std::string text;
    switch (status) {
        case rdclient::CLIENT_OK:
            return "";
        case rdclient::CLIENT_NOT_FOUND:
            return "cannot find " + driver() + ": the port manager gives no port for it (result " +
                   code + ")";
        case rdclient::CLIENT_NO_REPLY_PORT:
            return "cannot make a reply port: no port id is free";
        case rdclient::CLIENT_SEND_FAILED:
            return "cannot send to " + driver() + " (kernel error " + code + ")";
        case rdclient::CLIENT_BAD_REPLY:
            return "malformed reply from " + driver() + " (" + code + ")";
        case rdclient::CLIENT_DEVICE_ERROR:
            return driver() + " refused the request (error " + code + ")";
        case rdclient::CLIENT_RECEIVE_FAILED:
            text = "no reply from " + driver() + " (kernel error " + code + ")";
            break;
        case rdclient::CLIENT_DRIVER_ENDED:
            text = driver() + " ended before it took the request (kernel error " + code + ")";
            break;
        case rdclient::CLIENT_REPLY_LOST:
            text = driver() +
                   " ended before it answered; whether it carried out the last request is not "
                   "known";
            break;
    }
    gone_ = text;
    return text;
}

bool DiskExport::usable(std::string* error) const {
    if (!started_) {
        *error = "not connected to " + driver();
        return false;
    }
    if (!gone_.empty()) {
        *error = driver() + " has gone (" + gone_ + "); start the driver and nbdkit again";
        return false;
    }
    return true;
}

bool DiskExport::start(std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    client_status status = rdclient::connect(&c_, rdclient::DRIVER_NAME);
    if (status != rdclient::CLIENT_OK) {
        *error = failed(status);
        return false;
    }
    started_ = true;
    return true;
}

void DiskExport::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (started_) {
        rdclient::disconnect(&c_);
        started_ = false;
    }
}

bool DiskExport::open(std::int64_t* size, std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!usable(error)) {
        return false;
    }
    W disk_size = 0;
    client_status status = rdclient::open_disk(&c_, &disk_size);
    if (status != rdclient::CLIENT_OK) {
        *error = failed(status);
        return false;
    }
    *size = disk_size;
    return true;
}

bool DiskExport::close(std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!usable(error)) {
        return false;
    }
    client_status status = rdclient::close_disk(&c_);
    if (status != rdclient::CLIENT_OK) {
        *error = failed(status);
        return false;
    }
    return true;
}

bool DiskExport::flush(std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    return usable(error);
}

bool DiskExport::read(char* buf, std::uint32_t count, std::uint64_t offset, std::string* error) {
    return transfer(rd::RD_READ, buf, nullptr, count, offset, error);
}

bool DiskExport::write(const char* buf, std::uint32_t count, std::uint64_t offset,
                       std::string* error) {
    return transfer(rd::RD_WRITE, nullptr, buf, count, offset, error);
}

bool DiskExport::zero(std::uint32_t count, std::uint64_t offset, std::string* error) {
    return transfer(rd::RD_WRITE, nullptr, nullptr, count, offset, error);
}

// Requests go out while the window has room and are answered in order. The first
// failure stops the sending; a send that failed counts only after the replies to the
// requests before it, which are taken and checked first. After a failed reply the
// replies still owed are taken and dropped.
bool DiskExport::transfer(W command, char* buf, const char* source, std::uint32_t count,
                          std::uint64_t offset, std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!usable(error)) {
        return false;
    }
    if (offset > REQUEST_LIMIT || count > REQUEST_LIMIT - offset) {
        *error = "offset " + std::to_string(offset) + " and length " + std::to_string(count) +
                 " reach past what a device request can carry";
        return false;
    }
    std::string not_sent;  // why the sending stopped
    W total = static_cast<W>(count);
    W sent = 0;
    for (;;) {
        while (not_sent.empty() && sent < total && !rdclient::window_full(&c_)) {
            W length = std::min(total - sent, rd::RD_DATA_MAX);
            const char* data = source != nullptr ? source + sent : ZEROS;
            client_status status = rdclient::send_request(
                &c_, command, static_cast<W>(offset) + sent, length, data, sent);
            if (status != rdclient::CLIENT_OK) {
                not_sent = failed(status);
                break;
            }
            sent += length;
        }
        if (rdclient::window_empty(&c_)) {
            break;
        }
        rd::device_reply reply;
        rdclient::pending_request asked;
        client_status status = rdclient::take_reply(&c_, &reply, &asked);
        std::string failure;
        if (status != rdclient::CLIENT_OK) {
            failure = failed(status);
        } else {
            W done = command == rd::RD_READ ? reply.read.done_length : reply.write.done_length;
            if (done != asked.length) {
                // The export's size came from the driver's open: a request inside it is
                // whole.
                failure = driver() + " did " + std::to_string(done) + " of " +
                          std::to_string(asked.length) + " bytes at offset " +
                          std::to_string(asked.offset) + ": the disk ends before the size it gave";
            } else if (buf != nullptr) {
                std::memcpy(buf + asked.tag, reply.read.data, static_cast<std::size_t>(done));
            }
        }
        if (!failure.empty()) {
            if (!rdclient::connection_broken(status) &&
                rdclient::drain(&c_) != rdclient::CLIENT_OK) {
                gone_ = "the replies to the requests in flight stopped coming";
            }
            *error = failure;
            return false;
        }
    }
    if (!not_sent.empty()) {
        *error = not_sent;
        return false;
    }
    return true;
}

}  // namespace nbd_ramdisk
