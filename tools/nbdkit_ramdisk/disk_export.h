// The RAM disk as nbdkit exports it, apart from nbdkit itself: one connection to the
// driver for the whole server, NBD requests carried out as device requests of at most
// RD_DATA_MAX bytes kept several in flight (the request window that rdclient uses), and
// a driver that has gone remembered, so that every later request fails at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ramdisk_client/block_transfer.h"

namespace nbd_ramdisk {

class DiskExport {
  public:
    // Each returns false after putting what went wrong into *error.

    // Finds the driver and makes the reply port; the process must be a task already.
    bool start(std::string* error);
    // Deletes the reply port; may be called again.
    void stop();

    // A device open: the disk's size in bytes.
    bool open(std::int64_t* size, std::string* error);
    bool close(std::string* error);

    bool read(char* buf, std::uint32_t count, std::uint64_t offset, std::string* error);
    bool write(const char* buf, std::uint32_t count, std::uint64_t offset, std::string* error);
    // Writes of zeros.
    bool zero(std::uint32_t count, std::uint64_t offset, std::string* error);
    // Every finished write is in the driver's memory already: fails only once the driver
    // has gone, with what it held.
    bool flush(std::string* error);

  private:
    // buf: read into it; source: write from it, or zeros when null.
    bool transfer(ramdisk_client::W command, char* buf, const char* source, std::uint32_t count,
                  std::uint64_t offset, std::string* error);
    // The message for a failed request; a failure after which no reply can come marks
    // the driver as gone.
    std::string failed(const ramdisk_client::client_result& failure);
    // The message for a transfer that did not finish.
    std::string failed(const ramdisk_client::transfer_result& r);
    bool usable(std::string* error) const;

    // nbdkit's thread model serializes the calls already; this keeps them so whatever
    // calls them, since the process has one link to the kernel.
    std::mutex lock_;
    ramdisk_client::connection c_ = {};
    bool started_ = false;
    ramdisk_client::W size_ = -1;  // the disk's size as the last open answered it
    std::string gone_;             // why every request fails, once the driver has gone
};

}  // namespace nbd_ramdisk
