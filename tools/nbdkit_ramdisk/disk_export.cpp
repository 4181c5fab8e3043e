/*
 * Turns each NBD request into calls of the client library and each outcome into a bool and a
 * message. A public call takes lock_ and, except in start and stop, asks usable() before it
 * touches the connection; read, write and zero share transfer() for this. Failures go through
 * failed(), which also records in gone_ that the connection is dead, and from then on usable()
 * refuses. The size that open() stores in size_ is what later transfers check the driver's replies
 * against.
 */
#include "disk_export.h"

#include <algorithm>
#include <cstring>

#include "ramdisk_client/ramdisk_client.h"
#include "ramdisk_client/status_text.h"

namespace nbd_ramdisk {
namespace {

using ramdisk_client::client_result;
using ramdisk_client::W;

// The largest offset or length that a device request can carry.
constexpr std::uint64_t REQUEST_LIMIT = ramdisk_client::REQUEST_LIMIT;

// As long as the largest block that fill_block copies, so one array serves a zeroing of any
// length.
const char ZEROS[rd::RD_DATA_MAX] = {};

std::string driver() { return ramdisk_client::DRIVER_NAME; }

// The bytes of a write, or zeros where it has none, a block at a time.
struct write_source {
    const char* data;  // null: zeros
    W count;
    W taken = 0;
};

// With a count of 2 * RD_DATA_MAX + 10 the calls return RD_DATA_MAX, RD_DATA_MAX and 10, and the
// short block ends the transfer. When count is an exact multiple, one more call returns 0 and no
// request is sent for it.
W fill_block(void* context, char* block, W*) {
    auto* from = static_cast<write_source*>(context);
    W length = std::min(from->count - from->taken, rd::RD_DATA_MAX);
    std::memcpy(block, from->data != nullptr ? from->data + from->taken : ZEROS,
                static_cast<std::size_t>(length));
    from->taken += length;
    return length;
}

// `at` counts from the start of the transfer, not of the disk, so the context is simply the start
// of the request's buffer.
bool store_block(void* context, W at, const char* data, W length, W*) {
    std::memcpy(static_cast<char*>(context) + at, data, static_cast<std::size_t>(length));
    return true;
}

}  // namespace

// Writes gone_, so the caller must hold lock_.
std::string DiskExport::failed(const ramdisk_client::client_result& failure) {
    char text[ramdisk_client::STATUS_TEXT_MAX];
    ramdisk_client::status_text(failure, ramdisk_client::DRIVER_NAME, text);
    if (ramdisk_client::connection_broken(failure.status)) {
        gone_ = text;
    }
    return text;
}

// The export's source and sink never fail, and its requests never reach the limit; so a
// transfer fails by the client's failure or by a cut.
std::string DiskExport::failed(const ramdisk_client::transfer_result& r) {
    std::string text;
    if (r.status == ramdisk_client::TRANSFER_CLIENT_FAILED) {
        text = failed(r.client);
    } else {
        // The export's size came from the driver's open: a request inside it is whole.
        W done = r.end_offset - r.cut.offset;
        // These figures are of the one device request that was cut, not of the whole NBD request:
        // 512 bytes asked at 1024 with end_offset 1280 give "did 256 of 512 bytes at offset 1024".
        text = driver() + " did " + std::to_string(done) + " of " + std::to_string(r.cut.length) +
               " bytes at offset " + std::to_string(r.cut.offset) +
               ": the disk ends before the size it gave";
    }
    // The connection may turn out dead only while the remaining replies are dropped. This request
    // still reports its own failure; the later ones meet gone_.
    if (!ramdisk_client::succeeded(r.drained)) {
        gone_ = "the replies to the requests in flight stopped coming";
    }
    return text;
}

bool DiskExport::usable(std::string* error) const {
    if (!started_) {
        *error = "not connected to " + driver();
        return false;
    }
    // Nothing clears gone_, so the refusal outlasts even a stop() and a new start().
    if (!gone_.empty()) {
        *error = driver() + " has gone (" + gone_ + "); start the driver and nbdkit again";
        return false;
    }
    return true;
}

bool DiskExport::start(std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    client_result status = ramdisk_client::connect(&c_, ramdisk_client::DRIVER_NAME);
    if (!ramdisk_client::succeeded(status)) {
        *error = failed(status);
        return false;
    }
    started_ = true;
    return true;
}

void DiskExport::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    // gone_ plays no part here: the reply port is deleted even when the driver has gone.
    if (started_) {
        ramdisk_client::disconnect(&c_);
        started_ = false;
    }
}

bool DiskExport::open(std::int64_t* size, std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!usable(error)) {
        return false;
    }
    W disk_size = 0;
    client_result status = ramdisk_client::open_disk(&c_, &disk_size);
    if (!ramdisk_client::succeeded(status)) {
        *error = failed(status);
        return false;
    }
    // Set only on success, and replaced by each later open, whichever client it is for.
    size_ = disk_size;
    *size = disk_size;
    return true;
}

bool DiskExport::close(std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!usable(error)) {
        return false;
    }
    client_result status = ramdisk_client::close_disk(&c_);
    if (!ramdisk_client::succeeded(status)) {
        *error = failed(status);
        return false;
    }
    return true;
}

bool DiskExport::flush(std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    // Sends nothing to the driver, so the answer rests on what earlier requests found.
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

// The client library's windowed transfer, with the NBD request's buffer as the source
// or the sink of its blocks.
bool DiskExport::transfer(W command, char* buf, const char* source, std::uint32_t count,
                          std::uint64_t offset, std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!usable(error)) {
        return false;
    }
    // Testing offset first keeps the unsigned subtraction from wrapping: at REQUEST_LIMIT - 15 a
    // count of 15 passes and 16 is refused. It also makes the casts to W below lossless, and means
    // that a cut always names a real request, as failed() expects.
    if (offset > REQUEST_LIMIT || count > REQUEST_LIMIT - offset) {
        *error = "offset " + std::to_string(offset) + " and length " + std::to_string(count) +
                 " reach past what a device request can carry";
        return false;
    }
    ramdisk_client::transfer_result r;
    if (command == rd::RD_READ) {
        r = ramdisk_client::read_blocks(&c_, size_, static_cast<W>(offset), static_cast<W>(count),
                                        {buf, store_block, nullptr});
    } else {
        // write_blocks is given no length: the count held here ends the transfer through
        // fill_block, which advances `taken` in this object.
        write_source from = {source, static_cast<W>(count)};
        r = ramdisk_client::write_blocks(&c_, size_, static_cast<W>(offset),
                                         {&from, fill_block, nullptr});
    }
    // A transfer that stopped part-way fails as a whole, though its earlier blocks may already be
    // on the disk or in buf.
    if (r.status != ramdisk_client::TRANSFER_OK) {
        *error = failed(r);
        return false;
    }
    return true;
}

}  // namespace nbd_ramdisk
