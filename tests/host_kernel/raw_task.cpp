/*
 * Speaks the kernel's task protocol by hand, so that tests can post calls a proper client would
 * not. The constructor exchanges Hello and Welcome on the socket and maps the two shared areas
 * whose descriptors come with the Welcome. After that, post() fills the call area, publishes a new
 * sequence number and rings the doorbell, and answer() polls the reply area until that number
 * appears, the kernel closes the connection or time runs out. If the link fails, the call area
 * stays null and post() does nothing.
 */
#include "raw_task.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "host_kernel/transport.h"
#include "support/task_process.h"

namespace hk_test {

namespace hk = host_kernel;

RawTask::RawTask(const hk::Paths& paths) : RawTask(hk::connect_socket(paths.socket)) {}

RawTask::RawTask(int connected) : fd_(connected) {
    hk::Hello hi = {hk::PROTOCOL_MAGIC, hk::PROTOCOL_VERSION, hk::ROLE_TASK, 0, "raw_task"};
    if (fd_ < 0 || hk::send_packet(fd_, &hi, sizeof hi, nullptr, 0) != 0) {
        return;
    }
    // Bounds the wait for the Welcome. Only whole seconds are set, so TIMEOUT_MS must be at least
    // 1000: a zero time-out means waiting forever.
    timeval limit = {support::TIMEOUT_MS / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool truncated = false;
    int fds[3] = {-1, -1, -1};
    int count = 0;
    long n = hk::receive_packet_with_fds(fd_, &welcome, sizeof welcome, &truncated, fds, 3, &count);
    // Without all three descriptors there is no link. Those that did arrive are closed here,
    // because the members still hold -1 and the destructor would not know of them.
    if (n != static_cast<long>(sizeof welcome) || count != 3) {
        for (int i = 0; i < count; ++i) {
            close(fds[i]);
        }
        return;
    }
    void* call = mmap(nullptr, hk::CALL_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    void* reply = mmap(nullptr, hk::REPLY_AREA_SIZE, PROT_READ, MAP_SHARED, fds[1], 0);
    // Stored before the mappings are checked, so that the destructor closes them even when mmap
    // failed.
    call_fd_ = fds[0];
    reply_fd_ = fds[1];
    doorbell_ = fds[2];
    if (call != MAP_FAILED && reply != MAP_FAILED) {
        call_ = static_cast<hk::CallArea*>(call);
        reply_ = static_cast<const hk::ReplyArea*>(reply);
        // Numbering goes on from what the area holds: if posted is 0, the first call is number 1,
        // and a sequence still equal to first_ means nothing was posted.
        sequence_ = call_->posted;
        first_ = sequence_;
    }
}

RawTask::~RawTask() {
    if (call_ != nullptr) {
        munmap(call_, hk::CALL_AREA_SIZE);
        munmap(const_cast<hk::ReplyArea*>(reply_), hk::REPLY_AREA_SIZE);
    }
    for (int fd : {call_fd_, reply_fd_, doorbell_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void RawTask::ring() {
    std::uint64_t one = 1;
    if (write(doorbell_, &one, sizeof one) < 0) {
        // The kernel has gone; answer() says so.
    }
}

// word_count and length go out as given, unchecked against words and data: a test can announce
// 70000 bytes and supply 64. Only the copying is bounded.
void RawTask::post(hk::FN number, int word_count, std::vector<hk::W> words, hk::W length,
                   const std::string& data) {
    if (call_ == nullptr) {
        return;
    }
    hk::CallHeader header = {};
    header.number = number;
    header.word_count = word_count;
    for (std::size_t i = 0; i < words.size() && i < hk::MAX_CALL_WORDS; ++i) {
        header.words[i] = words[i];
    }
    header.length = length;
    std::memcpy(&call_->header, &header, sizeof header);
    std::memcpy(call_->data, data.data(), std::min<std::size_t>(data.size(), hk::MAX_MESSAGE));
    // The number goes last, with release order, so that a kernel that reads it with acquire sees
    // the whole header and data.
    hk::store_release(call_->posted, ++sequence_);
    ring();
}

void RawTask::post_again() {
    hk::store_release(call_->posted, ++sequence_);
    ring();
}

bool RawTask::closed() const {
    return reply_ == nullptr || hk::load_acquire(reply_->state) == hk::STATE_CLOSED;
}

std::string RawTask::answer() {
    if (call_ == nullptr) {
        // Refused: the kernel closes the socket after the Welcome.
        timeval limit = {support::TIMEOUT_MS / 1000, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[64];
        bool truncated = false;
        long n = hk::receive_packet(fd_, buf, sizeof buf, &truncated);
        // End of file or a reset both mean the kernel let go; a time-out shows up as an error.
        return n == 0 || n == -ECONNRESET ? "closed" : "error " + std::to_string(n);
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        // The answer is checked before the state, so a result delivered just before the connection
        // closed is still returned. Without the first_ test, an untouched area could pass for an
        // answer.
        if (sequence_ != first_ && hk::load_acquire(reply_->answered) == sequence_) {
            return std::to_string(reply_->header.result);
        }
        hk::Word32 state = hk::load_acquire(reply_->state);
        if (state == hk::STATE_CLOSED) {
            return hk::load_acquire(reply_->ended) == hk::ENDED_TERMINATED ? "terminated"
                                                                           : "closed";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return "timeout";
}

}  // namespace hk_test
