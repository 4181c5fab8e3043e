// Where a read or a write lands on the disk, worked out apart from the copying so that
// any request can be fed to it, and without ever forming offset + length.
#pragma once

#include "kernlib/types.h"
#include "rd_driver/device_request.h"

namespace rd {

// The done_length of a read or write of `length` bytes at `offset` on a disk of
// `disk_size` bytes. The operation moves that many bytes when it is above 0 and nothing
// otherwise; every byte it moves lies inside the disk and inside one data area.
//
// A transfer that passes the end of the disk is cut to the end: one that starts exactly
// at the end answers 0, one that starts past it answers how far past as a negative
// count. A negative length is answered as it was asked. Beyond that:
// - a negative offset names no byte of the disk: nothing is moved and the answer is 0;
// - an offset + length past 2^31 is cut at the end like any other, not wrapped around;
// - no more than RD_DATA_MAX bytes, one request's or one reply's data, move at once.
constexpr W transfer_length(W offset, W length, W disk_size) {
    if (offset < 0) {
        return 0;
    }
    if (disk_size < 0) {
        disk_size = 0;  // holds no bytes; also keeps the subtraction below in range
    }
    W room = disk_size - offset;  // both are 0 or more, so this cannot overflow
    W len = length >= room ? room : length;
    return len > RD_DATA_MAX ? RD_DATA_MAX : len;
}

}  // namespace rd
