// The listening socket and what taking its connections needs when descriptors run out.
// One descriptor is kept in reserve (on /dev/null): out of descriptors, it is given up to
// take one more connection (served as control only: a task would take the last
// descriptor for good), and the listening socket, which would wake the loop at once again
// and again, is not watched until accepting is likely to work: after ACCEPT_RETRY, or at
// once when a descriptor is freed. The listening socket is watched exactly while
// accepting() holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "poller.h"

namespace host_kernel {

class Acceptor {
  public:
    using Note = std::function<void(const std::string& line)>;
    // A new connection's descriptor (non-blocking, close-on-exec), or -1 with errno.
    using Accept = std::function<int(int listen_fd)>;
    using Admit = std::function<void(int fd, bool through_reserve)>;
    static int accept_connection(int listen_fd);

    Acceptor(Poller& poller, Note note, Accept accept = accept_connection);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Takes the listening socket and watches it; false when epoll would not.
    bool listen(int fd);
    int fd() const { return listen_fd_; }
    bool accepting() const { return accepting_; }
    bool reserved() const { return reserve_fd_ >= 0; }
    // When to try accepting again; -1 while accepting, or with no socket to accept on.
    std::int64_t retry_at() const { return accepting_ || listen_fd_ < 0 ? -1 : retry_at_; }

    // Takes every waiting connection.
    void accept_all(std::int64_t now, const Admit& admit);
    // Watches the listening socket again and takes what waits, when retry_at() is due.
    void retry(std::int64_t now, const Admit& admit);
    // The old socket's path is gone: whoever waits on it is taken in, then new
    // connections come through fresh.
    void replace(int fresh, std::int64_t now, const Admit& admit);
    // A descriptor was closed: it goes to the reserve first, and a stopped accepting is
    // tried again at once.
    void descriptor_freed();
    void keep_reserve();
    // Closes the listening socket and the reserve.
    void close();

  private:
    int accept_one(bool& through_reserve);
    bool failed(int error, std::int64_t now);
    void stop_accepting(int error, std::int64_t now);
    bool watch();

    Poller& poller_;
    Note note_;
    Accept accept_;
    int listen_fd_ = -1;
    int reserve_fd_ = -1;
    bool accepting_ = false;
    std::int64_t retry_at_ = 0;
    bool trouble_noted_ = false;
};

}  // namespace host_kernel
