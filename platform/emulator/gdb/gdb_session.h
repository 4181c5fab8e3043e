// One gdb connected to one stopped program: packets read from the connection, answered
// through a DebugTarget, until the program ends or gdb kills it, detaches or goes away.
// While the program runs, a byte 0x03 from gdb interrupts it.
#pragma once

#include "gdb/gdb_target.h"

namespace emulator::gdb {

enum class SessionEnd {
    ended,         // the program exited or was terminated, and gdb was told
    killed,        // gdb asked so
    detached,      // the program goes on without gdb
    disconnected,  // gdb went away: as killed
};

// fd: the connection, a stream socket; it stays open.
SessionEnd serve(int fd, DebugTarget& target);

// gdb's own numbers for the signals a program stops with, as the protocol carries them;
// from Linux's.
int protocol_signal(int linux_signal);
int linux_signal(int protocol_signal);

}  // namespace emulator::gdb
