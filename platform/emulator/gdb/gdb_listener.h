// Where i386run waits for gdb: a Unix socket path, or localhost:PORT. Only the loopback
// address: whoever connects reads and writes the program's memory and runs it.
#pragma once

#include <optional>
#include <string>

namespace emulator::gdb {

struct ListenAddress {
    std::string path;  // a Unix socket; empty for a port
    int port = 0;      // on 127.0.0.1
};

// A name with '/' is a path; one with ':' must be localhost:PORT (1 to 65535); digits
// alone are refused, as a port without its host. Nothing with the reason in error.
std::optional<ListenAddress> parse_listen_address(const std::string& where, std::string& error);

// The listening socket, or -1 with the reason. A Unix socket is made for the owner alone.
// A socket left at the path by an earlier run is replaced; one that a program still
// listens on, and any other file there, are refused.
int listen_on(const ListenAddress& address, std::string& error);

// The first connection that sends a byte, the listener closed (and its path removed); -1
// with the reason.
int accept_one(int listener, const ListenAddress& address, std::string& error);

}  // namespace emulator::gdb
