// Who gets in: every connection the listening sockets have, checked for its user, in the
// table with a slot among the silent ones.
#include <unistd.h>

#include <string>

#include "host_kernel/transport.h"
#include "server.h"

namespace host_kernel {

void Server::accept_all() { acceptor_.accept_all(Kernel::now(), admitter(false)); }

void Server::accept_control() { control_acceptor_.accept_all(Kernel::now(), admitter(true)); }

Acceptor::Admit Server::admitter(bool control_line) {
    return [this, control_line](int fd, bool through_reserve) {
        admit(fd, through_reserve, control_line);
    };
}

void Server::admit(int fd, bool through_reserve, bool control_line) {
    admission_.make_room(connections_, control_line);
    uid_t uid = 0;
    pid_t pid = 0;
    ER refusal = kernlib::E_OK;
    if (!peer_credentials(fd, &uid, &pid) || uid != geteuid()) {
        note("host kernel: refused pid " + std::to_string(pid) + " of uid " + std::to_string(uid));
        refusal = kernlib::E_OACV;
    }
    if (!poller_.add(fd, static_cast<std::uint32_t>(fd), EPOLLIN, "connection")) {
        close(fd);
        return;
    }
    connections_.add(fd, pid, refusal, through_reserve, Kernel::now(), control_line);
}

}  // namespace host_kernel
