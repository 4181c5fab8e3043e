// A stream record with guard bytes behind its buffer, and a fake layer with the
// standard streams set up.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "fake_lowlib.h"
#include "libc/file.h"
#include "libc/start.h"

namespace streams {

constexpr unsigned char GUARD = 0xA5;
constexpr unsigned char STALE = 0xEE;

struct GuardedFile {
    libc::FILE file;
    unsigned char guard[16];

    explicit GuardedFile(int fd, int bufsize = libc::FILE_BUFSIZE) {
        file.fd = fd;
        file.count = 0;
        file.spare = 0;
        file.bufsize = bufsize;
        std::memset(file.buf, STALE, sizeof file.buf);
        std::memset(guard, GUARD, sizeof guard);
    }
    bool guard_intact() const {
        for (unsigned char g : guard) {
            if (g != GUARD) {
                return false;
            }
        }
        return true;
    }
};
static_assert(__builtin_offsetof(GuardedFile, guard) == sizeof(libc::FILE));

class Streams : public ::testing::Test {
  protected:
    void SetUp() override { libc::init_device(); }
    fakes::FakeLowlib lowlib;
};

using Writes = std::vector<std::string>;

}  // namespace streams
