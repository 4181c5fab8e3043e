// What the kernel decodes from a task, kept apart from the event loop so that it can be fed
// anything: the first packet on a connection, and a call posted in a task's region.
#pragma once

#include <string>
#include <vector>

#include "host_kernel/protocol.h"
#include "host_kernel/region.h"
#include "kernel.h"

namespace host_kernel {

struct HelloRequest {
    enum class Kind { invalid, task, control } kind = Kind::invalid;
    W control = 0;     // Kind::control: the operation, checked by the control session
    std::string name;  // Kind::task: its program's name
};

// A first packet: exactly a Hello with our magic and version, for a task (whose name ends
// with a NUL inside its field) or a control session; anything else is invalid.
HelloRequest decode_hello(const char* data, long size);

// Copies the call that a task posted out of its region (which the task may change while
// this reads it) into copy, and decodes the copy into call, whose data then point into
// copy. Every length is taken from the copy and checked: the bytes come along only when
// 0 < length <= MAX_MESSAGE. False when the call cannot be decoded (a word count outside
// 0..MAX_CALL_WORDS); the kernel answers it E_PAR.
bool take_call(const CallArea& shared, std::vector<char>& copy, Call& call);

}  // namespace host_kernel
