// The kernel's lock and socket made again when their paths no longer lead to them, and
// what it leaves alone: a file in the socket's place, a socket or lock of someone else.
#include "kernel_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "host_kernel/transport.h"

namespace {

namespace hk = host_kernel;

class KernelFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/hk-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        std::string dir = pattern;
        paths_ = {dir, dir + "/kernel.sock", dir + "/kernel.lock", dir + "/kernel.log",
                  dir + "/control.sock"};
        lock_ = open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(flock(lock_, LOCK_EX | LOCK_NB), 0);
        files_ = std::make_unique<hk::KernelFiles>(
            paths_, [this](const std::string& line) { notes_ += line + "\n"; });
        files_->hold_lock(lock_);
        std::string error;
        listener_ = files_->listen(error);
        ASSERT_GE(listener_, 0) << error;
        control_ = files_->listen(hk::KernelFiles::Line::control, error);
        ASSERT_GE(control_, 0) << error;
        ASSERT_TRUE(files_->watch());
    }
    void TearDown() override {
        for (int fd : {listener_, control_, fresh_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        files_.reset();
        std::filesystem::remove_all(paths_.dir);
    }

    // Whether a lock on the file at the path is taken by someone (this test's own
    // descriptors count as someone: flock belongs to the open file).
    bool lock_taken() const {
        int fd = open(paths_.lock.c_str(), O_RDONLY | O_CLOEXEC);
        // A lock that the probe itself gets is let go by the close below. A missing file counts as
        // not taken.
        bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) {
            close(fd);
        }
        return taken;
    }
    std::string lock_text() const {
        // A missing file and an empty one both give "".
        char text[32] = {};
        int fd = open(paths_.lock.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0) {
            close(fd);
        }
        return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
    }

    hk::Paths paths_;
    std::string notes_;
    std::unique_ptr<hk::KernelFiles> files_;
    int lock_ = -1;  // the files' own once held
    int listener_ = -1;
    int control_ = -1;
    int fresh_ = -1;
};

TEST_F(KernelFilesTest, ALockAndSocketRemovedAreMadeAgainAndReachable) {
    EXPECT_EQ(lock_text(), std::to_string(getpid()) + "\n");
    // mend() returns a descriptor when it has made a new listening socket, and -1 here, where the
    // old one still serves.
    EXPECT_EQ(files_->mend(), -1);  // nothing lost
    ASSERT_EQ(unlink(paths_.lock.c_str()), 0);
    ASSERT_EQ(unlink(paths_.socket.c_str()), 0);
    EXPECT_TRUE(files_->changed());
    fresh_ = files_->mend();
    ASSERT_GE(fresh_, 0);
    EXPECT_FALSE(files_->retry_due());
    // The lock held since SetUp belongs to the removed file. This opens the new file at the path,
    // so it holds only if that one was locked as well.
    EXPECT_TRUE(lock_taken());
    EXPECT_EQ(lock_text(), std::to_string(getpid()) + "\n");
    int peer = hk::connect_socket(paths_.socket);
    EXPECT_GE(peer, 0);
    // The connection already waits in the listener's queue, so one thread can connect first and
    // accept afterwards.
    int taken = accept4(fresh_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(taken, 0);
    for (int fd : {peer, taken}) {
        close(fd);
    }
    EXPECT_NE(notes_.find("kernel.sock was gone; listens there again"), std::string::npos);
    EXPECT_NE(notes_.find("kernel.lock was gone; holds it again"), std::string::npos);
    // Its own socket goes when it stops.
    files_->remove_socket();
    EXPECT_FALSE(std::filesystem::exists(paths_.socket));
}

TEST_F(KernelFilesTest, ALockThatAStarterHoldsAMomentIsTakenOnceItIsLetGo) {
    ASSERT_EQ(unlink(paths_.lock.c_str()), 0);
    // This makes a new file at the path, so its lock does not collide with the one files_ still
    // has on the removed file.
    int starter = open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(starter, 0);
    ASSERT_EQ(flock(starter, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(files_->mend(), -1);
    EXPECT_TRUE(files_->retry_due());
    // The only descriptor of that open file, so closing it releases the lock.
    close(starter);
    // Still -1 although the lock is taken this time: the socket was never removed, so there is no
    // new listener to hand over.
    EXPECT_EQ(files_->mend(), -1);
    EXPECT_FALSE(files_->retry_due());
    EXPECT_TRUE(lock_taken());
    EXPECT_EQ(lock_text(), std::to_string(getpid()) + "\n");
}

TEST_F(KernelFilesTest, WhatIsNotItsOwnInTheSocketsPlaceStays) {
    // A file: noted once, left where it is.
    ASSERT_EQ(unlink(paths_.socket.c_str()), 0);
    int file = open(paths_.socket.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    EXPECT_EQ(files_->mend(), -1);
    EXPECT_EQ(files_->mend(), -1);
    struct stat st = {};
    ASSERT_EQ(lstat(paths_.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string noted = "is not this kernel's socket any more";
    EXPECT_EQ(notes_.find(noted), notes_.rfind(noted)) << notes_;
    EXPECT_NE(notes_.find(noted), std::string::npos) << notes_;
    files_->remove_socket();
    EXPECT_TRUE(std::filesystem::exists(paths_.socket));

    // Another kernel's socket, that kernel holding the lock now: left to it.
    ASSERT_EQ(unlink(paths_.socket.c_str()), 0);
    ASSERT_EQ(unlink(paths_.lock.c_str()), 0);
    int other_lock = open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(other_lock, LOCK_EX | LOCK_NB), 0);
    int other = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    paths_.socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(lstat(paths_.socket.c_str(), &st), 0);
    const ino_t others = st.st_ino;
    EXPECT_EQ(files_->mend(), -1);
    EXPECT_TRUE(files_->replaced());
    files_->remove_socket();
    ASSERT_EQ(lstat(paths_.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, others);
    close(other);
    close(other_lock);
}

// Its lock and socket gone and the new lock held by another: it does not listen beside
// that one (while the path is free, as while a new kernel starts), and listens again only
// once it holds a lock.
TEST_F(KernelFilesTest, WithoutTheLockItListensNowhere) {
    ASSERT_EQ(unlink(paths_.socket.c_str()), 0);
    ASSERT_EQ(unlink(paths_.lock.c_str()), 0);
    int other_lock = open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other_lock, 0);
    ASSERT_EQ(flock(other_lock, LOCK_EX | LOCK_NB), 0);
    int control = 0;
    EXPECT_EQ(files_->mend(&control), -1);
    EXPECT_EQ(control, -1);
    EXPECT_FALSE(std::filesystem::exists(paths_.socket));
    EXPECT_TRUE(files_->retry_due());
    EXPECT_FALSE(files_->replaced());  // nobody listens there yet
    close(other_lock);
    fresh_ = files_->mend(&control);
    EXPECT_GE(fresh_, 0);
    EXPECT_TRUE(lock_taken());
    EXPECT_EQ(lock_text(), std::to_string(getpid()) + "\n");
    // The control socket was never gone: only the task socket is made again.
    EXPECT_EQ(control, -1);
    EXPECT_FALSE(files_->replaced());
}

}  // namespace
